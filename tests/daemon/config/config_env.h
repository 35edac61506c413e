// A private machine for one daemon-configuration test: CV5_ROOT points at a temporary folder with its
// own registry file and an install folder, and the locale variables are cleared.
#pragma once

#include "daemon/config/editions.h"
#include "platform/registry.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace cv5test {

// Each instance owns a temporary folder. The registry helpers write under the edition's product
// key, resolved through the CV5_ROOT that the constructor sets.
class ConfigEnv {
public:
    // setenv overwrites, so each test replaces the previous test's root. Only the install folder
    // is created here.
    ConfigEnv() : dir_("cv5-daemon-config") {
        std::filesystem::create_directories(install());
        ::setenv("CV5_ROOT", (dir_.path() / "root").c_str(), 1);
        // With the locale variables cleared, language lookups fall back to their default.
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"})
            ::unsetenv(v);
    }

    std::filesystem::path install() const { return dir_.path() / "install"; }
    const std::filesystem::path& path() const { return dir_.path(); }

    // Creates the product key with "Path" pointing at the install folder.
    void createProductKey(bool withPath = true) {
        cv5::platform::RegistryKey key;
        ASSERT_EQ(key.create(cv5::daemon::kEditionVoruv.registryKey), cv5::platform::kErrorSuccess);
        if (withPath) {
            ASSERT_EQ(key.setString("Path", install().u16string()), cv5::platform::kErrorSuccess);
        }
    }
    void setString(std::string_view name, std::u16string_view value) {
        cv5::platform::RegistryKey key;
        ASSERT_EQ(key.create(cv5::daemon::kEditionVoruv.registryKey), cv5::platform::kErrorSuccess);
        ASSERT_EQ(key.setString(name, value), cv5::platform::kErrorSuccess);
    }
    // The bytes are stored raw under the given value type, which lets a test build values of any
    // shape.
    void setValue(std::string_view name, std::uint32_t type, const std::string& bytes) {
        cv5::platform::RegistryKey key;
        ASSERT_EQ(key.create(cv5::daemon::kEditionVoruv.registryKey), cv5::platform::kErrorSuccess);
        ASSERT_EQ(key.setValue(name, type, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  cv5::platform::kErrorSuccess);
    }

    // Parent folders are created first. Binary mode keeps CR LF and NUL bytes as given.
    static void writeFile(const std::filesystem::path& file, const std::string& bytes) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // A file that cannot be opened reads as an empty string.
    static std::string readFile(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    TempDir dir_;
};

// The first program of that name on PATH; empty when there is none.
inline std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // If PATH is unset, the search falls back to "/usr/bin:/bin".
    std::string rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        // With no colon left, this is the last entry and the loop ends.
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
        // An empty entry, as in "a::b", stands for the current folder.
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return {};
}

} // namespace cv5test
