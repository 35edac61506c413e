// Runs the real cv5 program against the virtual token, with its own machine root, user data and
// runtime folders.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "vtoken_fixture.h"

namespace clitest {

struct CliRun {
    int exitCode = -1;
    std::string output;
    QJsonObject json; // the output parsed, for --json runs
};

class CliFixture : public cv5test::VTokenFixture {
protected:
    void SetUp() override {
        VTokenFixture::SetUp();
        root_ = tempDir().path() / "root";
        const std::filesystem::path data = tempDir().path() / "data";
        const std::filesystem::path runtime = tempDir().path() / "run";
        for (const auto& d : {root_, data, runtime})
            std::filesystem::create_directories(d);
        ::chmod(runtime.c_str(), 0700);
        env_ = {{"CV5_ROOT", root_.string()},
                {"XDG_DATA_HOME", data.string()},
                {"XDG_RUNTIME_DIR", runtime.string()}};
        // Secrets of the caller's environment never leak into a run.
        for (const char* name : {"CV5_USER_PIN", "CV5_SO_PIN", "CV5_NEW_PIN", "CV5_P12_PASSWORD"})
            env_[name] = {};
    }

    // cv5 with the arguments; variables given with an empty value are removed from its environment.
    CliRun cv5(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               const std::string& input = {}) {
        std::map<std::string, std::string> all = env_;
        for (const auto& [k, v] : env)
            all[k] = v;
        std::map<std::string, std::string> set;
        std::vector<std::string> unset;
        for (const auto& [k, v] : all) {
            if (v.empty())
                unset.push_back(k);
            else
                set[k] = v;
        }
        // An empty value keeps the variable out (runProgram only adds or replaces).
        std::vector<std::string> argv;
        for (const std::string& u : unset) {
            argv.push_back("-u");
            argv.push_back(u);
        }
        argv.push_back(cv5test::binPath("cv5"));
        argv.insert(argv.end(), args.begin(), args.end());
        cv5test::RunResult r = cv5test::runProgram("/usr/bin/env", argv, set, input);
        CliRun out{r.exitCode, r.output, {}};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.output));
        if (doc.isObject())
            out.json = doc.object();
        return out;
    }

    CliRun cv5json(std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
                   const std::string& input = {}) {
        args.push_back("--json");
        return cv5(args, env, input);
    }

    static std::string file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    std::string path(const std::string& name) const { return (tempDir().path() / name).string(); }
    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path root_;
    std::map<std::string, std::string> env_;
};

// openssl with the arguments; exit code and output.
inline cv5test::RunResult openssl(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env = {}) {
    return cv5test::runProgram("/usr/bin/openssl", args, env);
}

} // namespace clitest
