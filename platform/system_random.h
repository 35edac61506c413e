#pragma once
// The system's random source, one per backend.
#include <cstddef>

namespace cv5::platform {

// Fills out with n random bytes; false when the source fails.
bool systemRandomBytes(unsigned char* out, std::size_t n);

} // namespace cv5::platform
