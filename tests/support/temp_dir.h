// A private temporary directory for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace cv5test {

class TempDir {
public:
    // Created under $TMPDIR (or /tmp) with a unique name; mode 0700.
    explicit TempDir(const std::string& prefix = "cv5test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

} // namespace cv5test
