// The commands of cv5token over the state directory.
#pragma once

#include <string>
#include <vector>

namespace cv5::vtoken::tool {

// Runs one command line (without the program name); returns the exit code.
int run(const std::vector<std::string>& args);

} // namespace cv5::vtoken::tool
