// Points the platform layer's locations (installation root, user data, runtime folder) at folders below
// a test's own folder, and gives the process its old values back when it goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace cv5test {

class ScopedLocations {
public:
    explicit ScopedLocations(const std::filesystem::path& base) {
        std::filesystem::create_directories(base / "root/etc/corvalin-cv5");
        std::filesystem::create_directories(base / "data");
        std::filesystem::create_directories(base / "run");
        ::chmod((base / "run").c_str(), 0700);
        for (const auto& [name, value] :
             {std::pair<const char*, std::filesystem::path>{"CV5_ROOT", base / "root"},
              {"XDG_DATA_HOME", base / "data"},
              {"XDG_RUNTIME_DIR", base / "run"}}) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedLocations() {
        for (const auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ScopedLocations(const ScopedLocations&) = delete;
    ScopedLocations& operator=(const ScopedLocations&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace cv5test
