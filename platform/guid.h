#pragma once
#include <cstdint>
#include <string>

namespace cv5::platform {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
};

// A random (version 4) GUID from the system's random source; false when that source fails.
bool newGuid(Guid& out);

// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X": 36 characters, upper case, no braces.
std::string formatGuid(const Guid& g);

} // namespace cv5::platform
