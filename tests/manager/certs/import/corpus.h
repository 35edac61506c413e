// The generated test corpus (make_corpus.sh), made once per build tree and shared read-only by the
// test processes; generation is serialised with a file lock.
#pragma once

#include <filesystem>
#include <string>

namespace cv5test {

// Folder with the corpus files; fails the calling test (empty path) when the corpus cannot be made.
std::filesystem::path corpusDir();
std::string corpusFile(const std::string& name);

} // namespace cv5test
