#include "platform/codepage.h"

#include <gtest/gtest.h>

using namespace cv5::platform;

namespace {
// Windows-1252 0x80..0x9F as Windows converts them: the five bytes without a printable character
// become the C1 controls of the same number.
const char16_t kExpected[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
} // namespace

TEST(CodePage, Windows1252SpecialsBothWays) {
    for (int b = 0x80; b <= 0x9F; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const char16_t u = kExpected[b - 0x80];
        auto wide = ansiToUtf16(byte);
        ASSERT_TRUE(wide) << std::hex << b;
        EXPECT_EQ(*wide, std::u16string(1, u)) << std::hex << b;
        auto back = utf16ToAnsi(*wide);
        ASSERT_TRUE(back) << std::hex << b;
        EXPECT_EQ(*back, byte);
        EXPECT_EQ(utf16ToAnsiLossy(*wide), byte);
        // And through UTF-8.
        auto utf8 = ansiToUtf8(byte);
        ASSERT_TRUE(utf8);
        EXPECT_EQ(utf8ToAnsi(*utf8), byte);
        // A C1 control whose byte holds a printable character has no byte of its own.
        if (u != b) {
            EXPECT_FALSE(utf16ToAnsi(std::u16string(1, static_cast<char16_t>(b)))) << std::hex << b;
            EXPECT_EQ(utf16ToAnsiLossy(std::u16string(1, static_cast<char16_t>(b))), "?");
        }
    }
}

// A text file with one of the five bytes among ordinary text converts whole, each byte in its place.
TEST(CodePage, StrayBytesKeepTheRestOfTheText) {
    const std::string text = "caf\xE9 \x81\x8D\x8F\x90\x9D \x80";
    EXPECT_EQ(ansiToUtf8(text), "caf\xC3\xA9 \xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D \xE2\x82\xAC");
    EXPECT_EQ(utf8ToAnsi(*ansiToUtf8(text)), text);
}

TEST(CodePage, AsciiAndLatin1RangeAreIdentity) {
    std::string all;
    for (int b = 1; b < 0x80; ++b)
        all += static_cast<char>(b);
    for (int b = 0xA0; b <= 0xFF; ++b)
        all += static_cast<char>(b);
    auto wide = ansiToUtf16(all);
    ASSERT_TRUE(wide);
    ASSERT_EQ(wide->size(), all.size());
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ((*wide)[i], static_cast<unsigned char>(all[i]));
    EXPECT_EQ(utf16ToAnsi(*wide), all);
    EXPECT_EQ(ansiToUtf8("\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(ansiToUtf8(std::string_view("a\0b", 3)), std::string("a\0b", 3));
    EXPECT_EQ(ansiToUtf16(""), std::u16string());
}

TEST(CodePage, InvalidUtf8Fails) {
    const char* bad[] = {
        "\x80",             // lone continuation byte
        "\xC0\xAF",         // overlong '/'
        "\xC1\xBF",         // overlong
        "\xE0\x80\xAF",     // overlong 3-byte
        "\xF0\x80\x80\xAF", // overlong 4-byte
        "\xED\xA0\x80",     // encoded high surrogate
        "\xED\xBF\xBF",     // encoded low surrogate
        "\xC3",             // truncated
        "abc\xE2\x82",      // truncated at the end
        "\xE2\x28\xA1",     // bad continuation
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xF5\x80\x80\x80", // lead byte beyond the range
        "\xFF",
    };
    for (const char* s : bad) {
        EXPECT_FALSE(utf8ToUtf16(s)) << s;
        EXPECT_FALSE(utf8ToAnsi(s)) << s;
    }
}

TEST(CodePage, Utf8BoundariesAndSurrogatePairs) {
    struct Case {
        std::string utf8;
        std::u16string wide;
    } cases[] = {
        {"\x7F", u"\x7F"},
        {"\xC2\x80", u"\x80"},
        {"\xDF\xBF", u"\x7FF"},
        {"\xE0\xA0\x80", u"\x800"},
        {"\xEF\xBF\xBF", u"\xFFFF"},
        {"\xF0\x90\x80\x80", u"\xD800\xDC00"}, // U+10000
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"}, // U+1F600
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"}, // U+10FFFF
        {"\xE2\x82\xAC", u"\x20AC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.wide) << c.utf8;
        EXPECT_EQ(utf16ToUtf8(c.wide), c.utf8) << c.utf8;
    }
}

TEST(CodePage, LoneSurrogatesFailOrBecomeQuestionMarks) {
    const std::u16string lone[] = {u"\xD800", u"a\xDC00", u"\xD83Dx", u"\xDE00\xD83D"};
    for (const auto& s : lone) {
        EXPECT_FALSE(utf16ToUtf8(s));
        EXPECT_FALSE(utf16ToAnsi(s));
    }
    EXPECT_EQ(utf16ToAnsiLossy(u"a\xD83D\xDE00"
                               u"b"),
              "a?b"); // one character, one '?'
    EXPECT_EQ(utf16ToAnsiLossy(u"\x4E2D\x20AC\xD800"), "?\x80?");
    EXPECT_FALSE(utf16ToAnsi(u"\x4E2D"));
    EXPECT_FALSE(utf8ToAnsi("\xE4\xB8\xAD")); // valid UTF-8, but no Windows-1252 byte
}
