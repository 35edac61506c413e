/*
 * Builds random version 4 GUIDs from 16 bytes of the system's random source and prints them in
 * grouped upper-case hex.
 */
#include "platform/guid.h"

#include <cstdio>
#include <cstring>

#include "platform/system_random.h"

namespace cv5::platform {

bool newGuid(Guid& out) {
    unsigned char raw[16];
    if (!systemRandomBytes(raw, sizeof raw))
        return false;
    Guid g;
    std::memcpy(&g.data1, raw, 4);
    std::memcpy(&g.data2, raw + 4, 2);
    std::memcpy(&g.data3, raw + 6, 2);
    std::memcpy(g.data4, raw + 8, 8);
    // Forces the version nibble and the variant bits. For example, a raw data3 of 0xABCD becomes
    // 0x4BCD, and a data4[0] of 0xFF becomes 0xBF.
    g.data3 = static_cast<std::uint16_t>((g.data3 & 0x0FFF) | 0x4000);  // version 4
    g.data4[0] = static_cast<std::uint8_t>((g.data4[0] & 0x3F) | 0x80); // RFC 4122 variant
    out = g;
    return true;
}

std::string formatGuid(const Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(g.data1), g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2],
                  g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

} // namespace cv5::platform
