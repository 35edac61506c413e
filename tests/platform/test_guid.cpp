/*
 * Checks that formatGuid prints the four fields as upper-case hex in 8-4-4-4-12 groups. It also
 * checks that newGuid yields version-4, RFC 4122-variant values that differ from one another.
 */
#include "platform/guid.h"

#include <gtest/gtest.h>
#include <set>

using namespace cv5::platform;

TEST(Guid, FormatIsUpperCase36Characters) {
    Guid g;
    // The fields are set from lower-case literals, and the expected text is upper-case.
    g.data1 = 0x0da2708e;
    g.data2 = 0x5114;
    g.data3 = 0x41b5;
    const uint8_t d4[8] = {0x80, 0xd8, 0x71, 0x9b, 0x76, 0xe0, 0x78, 0xfb};
    std::copy(d4, d4 + 8, g.data4);
    EXPECT_EQ(formatGuid(g), "0DA2708E-5114-41B5-80D8-719B76E078FB");
    EXPECT_EQ(formatGuid(Guid{}), "00000000-0000-0000-0000-000000000000");
}

TEST(Guid, NewGuidsAreVersion4AndDiffer) {
    // Upper-case hex in 8-4-4-4-12 groups, version 4, RFC 4122 variant.
    auto wellFormed = [](const std::string& s) {
        // Index 14 holds the version digit, and index 19 holds the variant digit, which must be 8,
        // 9, A or B.
        if (s.size() != 36 || s[14] != '4' || std::string("89AB").find(s[19]) == std::string::npos)
            return false;
        for (size_t i = 0; i < s.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? s[i] != '-' : std::string("0123456789ABCDEF").find(s[i]) == std::string::npos)
                return false;
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        Guid g;
        ASSERT_TRUE(newGuid(g));
        std::string s = formatGuid(g);
        EXPECT_TRUE(wellFormed(s)) << s;
        seen.insert(s);
    }
    // All 64 generated values must be distinct.
    EXPECT_EQ(seen.size(), 64u);
}
