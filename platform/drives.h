#pragma once
// Drive letters and reading a file that lies on a drive. On Windows a letter is its own root ("E:\");
// Linux has no drive letters, so a letter maps to a folder only when one was set (tests and the demo
// stand in for the token's drive this way).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv5::platform {

// The root folder of the drive with that letter (A-Z, either case); nullopt when there is no such drive.
std::optional<std::filesystem::path> driveRoot(char16_t letter);
// Maps a letter to a folder (an empty path removes it); for tests.
void setDriveRoot(char16_t letter, const std::filesystem::path& root);
void clearDriveRoots();

enum class BeneathError {
    None,
    BadName,    // absolute, empty, or with a ".." component
    Missing,    // the root or a component does not exist
    Symlink,    // a component is a symbolic link
    NotRegular, // the file is a folder, a device, a pipe ...
    TooLarge,   // more than maxBytes
    Unreadable, // any other failure to open or read
};

// Reads the file at relative below root, read-only and without following anything out of root: every
// component is opened with O_NOFOLLOW below the one before, ".." is refused, and the file must be a
// regular file of at most maxBytes. The root itself is taken as given.
std::optional<std::string> readFileBeneath(const std::filesystem::path& root, std::string_view relative,
                                           std::size_t maxBytes, BeneathError* error = nullptr);

} // namespace cv5::platform
