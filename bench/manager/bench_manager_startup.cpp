// Start-up of the manager program to its main window shown, on a virtual token with one token inserted that
// holds no objects or 10,000. Each start runs CV5_Manager, waits for its ready file (written once the main
// window is shown) and ends it with a terminate request; the program's CPU time and peak memory are
// reported next to the wall time to the window. Next to it, pkcs11-tool -L on the same tokens shows what the
// module's own start costs; the closing lines give the ratios and the manager's own share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "measured_process.h"
#include "process_spawn.h"

namespace {
namespace fs = std::filesystem;

int runToEnd(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extra) {
    const pid_t pid = cv5test::spawnProcess(program, args, cv5test::environmentWith(extra));
    int status = -1;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return status;
}

struct Environment {
    fs::path base;
    std::map<std::string, std::string> env;

    fs::path tokenDir;

    explicit Environment(int objects) {
        char tmpl[] = "/tmp/cv5-bench-manager-XXXXXX";
        base = ::mkdtemp(tmpl);
        for (const char* dir : {"run", "root", "data", "vtoken"})
            fs::create_directories(base / dir);
        ::chmod((base / "run").c_str(), 0700);
        if (objects > 0) {
            tokenDir = cv5bench::makeTokenDir(objects);
            env = {{"XDG_RUNTIME_DIR", (base / "run").string()},
                   {"CV5_ROOT", (base / "root").string()},
                   {"XDG_DATA_HOME", (base / "data").string()},
                   {"CV5_VTOKEN_DIR", tokenDir.string()},
                   {"QT_QPA_PLATFORM", "offscreen"}};
            return;
        }
        env = {{"XDG_RUNTIME_DIR", (base / "run").string()},
               {"CV5_ROOT", (base / "root").string()},
               {"XDG_DATA_HOME", (base / "data").string()},
               {"CV5_VTOKEN_DIR", (base / "vtoken").string()},
               {"QT_QPA_PLATFORM", "offscreen"}};
        auto create = env;
        // Benchmark-only token PINs, handed over through the environment as the tool requires.
        create["CV5TOKEN_SO_PIN"] = "87654321";
        create["CV5TOKEN_USER_PIN"] = "12345678";
        runToEnd(cv5test::binPath("cv5token"), {"create", "--serial", "BENCH0001", "--slot", "1"}, create);
    }
    ~Environment() {
        if (!tokenDir.empty())
            cv5bench::removeTokenDir(tokenDir);
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

// A registry file of 100,000 keys and a 50 MB language file (refused: the built-in texts are used).
void writeHugeFiles(const fs::path& root) {
    fs::create_directories(root / "etc" / "corvalin-cv5");
    {
        std::ofstream reg(root / "etc" / "corvalin-cv5" / "HKLM.reg", std::ios::binary);
        reg << "Windows Registry Editor Version 5.00\n\n";
        for (int i = 0; i < 100000; ++i)
            reg << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Key" << i << "]\n\"Value\"=\"" << i << "\"\n\n";
    }
    const fs::path lang = root / "opt" / "Quillant" / "Corvalin_CV5" / "lang";
    fs::create_directories(lang);
    std::ofstream out(lang / "cv5mgr_1033.lng", std::ios::binary);
    out << "\xEF\xBB\xBF";
    const std::string lines(1000000, '\n');
    for (int i = 0; i < 50; ++i)
        out << lines;
}

using cv5bench::Measured;
using cv5bench::MeasuredProcess;

// One start of CV5_Manager: to its ready file (written once the main window is shown: the wall time), then a
// terminate request and its orderly end (CPU time and peak memory of the whole process).
Measured startManager(const std::map<std::string, std::string>& environmentVars, const fs::path& ready) {
    fs::remove(ready);
    auto env = environmentVars;
    env["CV5_READY_FILE"] = ready.string();
    MeasuredProcess manager(cv5test::binPath("CV5_Manager"), {}, cv5test::environmentWith(env));
    while (manager.running() && !fs::exists(ready))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!manager.running())
        return {};
    manager.markWall();
    // The ready file holds the manager's pid.
    pid_t pid = 0;
    std::ifstream(ready) >> pid;
    if (pid > 0)
        ::kill(pid, SIGTERM);
    return manager.finish();
}

// The module's own start as a process of its own: `pkcs11-tool -L` loads and initialises it, reads the
// slots and the token's information and finalises it, as the manager's start does, without the window.
Measured listSlots(const std::map<std::string, std::string>& environmentVars) {
    const auto self = fs::read_symlink("/proc/self/exe");
    const std::vector<std::string> args{"--module", (self.parent_path() / "libcv5csp11.so").string(), "-L"};
    return MeasuredProcess("/usr/bin/pkcs11-tool", args, cv5test::environmentWith(environmentVars)).finish();
}

// Start-up on an empty token against start-up on a token of 10,000 objects, and the same two starts of the
// module alone (pkcs11-tool -L), all four in turn in every iteration (the order rotates), so that a change
// of load falls on all of them. The counters are medians: m0/m10k the manager, t0/t10k the module alone.
// The manager's own share of what the objects cost is its growth less the module's.
void BM_ManagerStartupEmptyVs10kObjects(benchmark::State& state) {
    Environment empty(0);
    Environment full(10000);
    std::map<std::string, std::vector<double>> wall, cpu, mib;
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 4; ++k) {
            const int which = (turn + k) % 4;
            const Environment& e = which % 2 ? full : empty;
            const std::string name = std::string(which < 2 ? "m" : "t") + (which % 2 ? "10k" : "0");
            const Measured run = which < 2 ? startManager(e.env, e.base / "ready") : listSlots(e.env);
            if (!run.ok) {
                state.SkipWithError(("a start did not complete: " + name).c_str());
                return;
            }
            wall[name].push_back(run.wallMs);
            cpu[name].push_back(run.cpuMs);
            mib[name].push_back(run.peakMib);
            if (which == 0)
                state.SetIterationTime(run.wallMs / 1e3);
        }
        ++turn;
    }
    for (const auto& [name, values] : wall) {
        state.counters[name + "_ms"] = cv5bench::median(values);
        state.counters[name + "_cpu"] = cv5bench::median(cpu[name]);
        state.counters[name + "_mib"] = cv5bench::median(mib[name]);
    }
}
BENCHMARK(BM_ManagerStartupEmptyVs10kObjects)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// Prints the start-up row as ratios and the share of the module.
class StartupReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (!r.error_occurred && r.counters.count("m10k_ms") && r.counters.count("t10k_cpu"))
                counters_ = r.counters;
    }
    void printRatios() const {
        if (counters_.empty())
            return;
        auto v = [this](const std::string& name) { return counters_.at(name).value; };
        std::printf(
            "Manager start-up to main window, 10k objects vs empty token (medians): %.1f ms vs %.1f ms "
            "= %.2f; peak memory %.1f MiB vs %.1f MiB = %+.1f MiB; CPU of the whole process %.1f ms vs "
            "%.1f ms\n",
            v("m10k_ms"), v("m0_ms"), v("m10k_ms") / v("m0_ms"), v("m10k_mib"), v("m0_mib"),
            v("m10k_mib") - v("m0_mib"), v("m10k_cpu"), v("m0_cpu"));
        std::printf("The module alone (pkcs11-tool -L), 10k vs empty: %.1f ms vs %.1f ms CPU, %+.1f MiB; the "
                    "manager's own share of the growth: %+.1f ms CPU, %+.1f MiB\n",
                    v("t10k_cpu"), v("t0_cpu"), v("t10k_mib") - v("t0_mib"),
                    (v("m10k_cpu") - v("m0_cpu")) - (v("t10k_cpu") - v("t0_cpu")),
                    (v("m10k_mib") - v("m0_mib")) - (v("t10k_mib") - v("t0_mib")));
    }

private:
    std::map<std::string, benchmark::Counter> counters_;
};

void BM_ManagerStartupWithHugeRegistryAndLanguageFiles(benchmark::State& state) {
    Environment environment(0);
    writeHugeFiles(environment.base / "root");
    double cpu = 0;
    for (auto _ : state) {
        const Measured run = startManager(environment.env, environment.base / "ready");
        if (!run.ok) {
            state.SkipWithError("CV5_Manager did not start and end in order");
            return;
        }
        state.SetIterationTime(run.wallMs / 1e3);
        cpu += run.cpuMs;
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ManagerStartupWithHugeRegistryAndLanguageFiles)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    StartupReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
