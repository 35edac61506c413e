#pragma once
// Gives a test its own folders and points every location variable of the platform layer at them,
// so tests never touch the user's real folders and can run in parallel.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace cv5::test {

class TempEnv {
public:
    TempEnv() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cv5-platform-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        std::filesystem::create_directories(root_ / "root");
        std::filesystem::create_directories(root_ / "data");
        std::filesystem::create_directories(root_ / "run");
        ::chmod((root_ / "run").c_str(), 0700);
        ::setenv("CV5_ROOT", (root_ / "root").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        ::unsetenv("CV5_VTOKEN_DIR");
    }
    ~TempEnv() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

} // namespace cv5::test
