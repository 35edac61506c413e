#include "platform/guid.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>

using namespace cv5::platform;

TEST(Guid, FormatIsUpperCase36Characters) {
    Guid g;
    g.data1 = 0x0da2708e;
    g.data2 = 0x5114;
    g.data3 = 0x41b5;
    const uint8_t d4[8] = {0x80, 0xd8, 0x71, 0x9b, 0x76, 0xe0, 0x78, 0xfb};
    std::copy(d4, d4 + 8, g.data4);
    EXPECT_EQ(formatGuid(g), "0DA2708E-5114-41B5-80D8-719B76E078FB");
    EXPECT_EQ(formatGuid(Guid{}), "00000000-0000-0000-0000-000000000000");
}

TEST(Guid, NewGuidsAreVersion4AndDiffer) {
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        Guid g;
        ASSERT_TRUE(newGuid(g));
        std::string s = formatGuid(g);
        EXPECT_TRUE(std::regex_match(s, form)) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 64u);
}
