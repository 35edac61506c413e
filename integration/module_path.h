#pragma once
// Where the token's module is: the file the programs load by name, found as the system loader finds it
// from the running program (LD_LIBRARY_PATH, the program's RUNPATH — its own folder, then ../lib —
// and the system folders). Applications are given this absolute path.

#include <filesystem>
#include <string>

namespace cv5::integration {

// The module's file name, "libcv5csp11.so".
std::string moduleFileName();

// The canonical path of the first match; empty when the search finds no such file.
std::filesystem::path findModule();

} // namespace cv5::integration
