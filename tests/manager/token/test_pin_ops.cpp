/*
 * Tests the PIN and label helpers used before talking to a token: ConvertCodePage and its two
 * wrappers, NarrowPinText and NarrowPin, PinBuffer moves and LabelToDisplay. It also tests the P11
 * wrappers, which convert an ANSI PIN or label to UTF-8 and pass it to the module. The wrapper
 * tests bind the fake module, take its function list and read back the bytes the fake recorded, so
 * they check exactly what the module receives. TearDown resets the token layer after each wrapper
 * test.
 */
#include <gtest/gtest.h>

#include <QString>

#include <cstring>
#include <string>

#include "fake_module_helper.h"
#include "manager/token/pin_ops.h"

using namespace cv5::manager;
using cv5::platform::PinBuffer;

namespace {

// ---- ConvertCodePage -------------------------------------------------------------------------------------

struct ConvertCase {
    // len -1 means a NUL-terminated source. Direction 0 converts ANSI to UTF-8 and 65001 converts
    // UTF-8 to ANSI, as the rows show. expected is the returned count, or -1 on failure.
    const char* name;
    const char* src;
    int len;
    int direction;
    int expected;
    std::string bytes; // what the destination receives
};
void PrintTo(const ConvertCase& c, std::ostream* os) {
    *os << c.name;
}

class MgrTokenConvert : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(MgrTokenConvert, CountsAndConverts) {
    const ConvertCase& c = GetParam();
    // A null destination only asks for the count, which must equal the count of a real conversion.
    EXPECT_EQ(ConvertCodePage(c.src, c.len, c.direction, nullptr), c.expected);
    char dst[16];
    // The 'Z' fill shows any byte written past the count.
    std::memset(dst, 'Z', sizeof dst);
    ASSERT_EQ(ConvertCodePage(c.src, c.len, c.direction, dst), c.expected);
    if (c.expected > 0) {
        EXPECT_EQ(std::string(dst, c.expected), c.bytes);
        EXPECT_EQ(dst[c.expected], 'Z') << "no terminator is written";
    }
}

// Examples: 0xE9 becomes C3 A9 with count 2, 0x80 becomes three bytes, and 0x81 stays a C1 control
// as C2 81. Length -1 counts the terminating NUL, giving 4 for "abc". Back to ANSI, a truncated or
// overlong sequence fails with -1, while a character with no ANSI byte becomes '?'. A null source,
// length 0, any other negative length, or a direction other than 0 and 65001 all fail with -1.
INSTANTIATE_TEST_SUITE_P(
    Table, MgrTokenConvert,
    ::testing::Values(ConvertCase{"ascii", "abc", 3, 0, 3, "abc"},
                      ConvertCase{"latin_e_acute", "\xE9", 1, 0, 2, "\xC3\xA9"},
                      ConvertCase{"euro_sign_0x80", "\x80", 1, 0, 3, "\xE2\x82\xAC"},
                      ConvertCase{"c1_control_0x81", "\x81", 1, 0, 2, "\xC2\x81"},
                      ConvertCase{"nul_terminated_counts_nul", "abc", -1, 0, 4, std::string("abc\0", 4)},
                      ConvertCase{"utf8_to_ansi", "\xC3\xA9", 2, 65001, 1, "\xE9"},
                      ConvertCase{"utf8_euro_to_0x80", "\xE2\x82\xAC", 3, 65001, 1, "\x80"},
                      ConvertCase{"utf8_truncated", "\xC3", 1, 65001, -1, ""},
                      ConvertCase{"utf8_overlong", "\xC0\xAF", 2, 65001, -1, ""},
                      ConvertCase{"utf8_unmappable_becomes_question_mark", "\xD0\x96", 2, 65001, 1, "?"},
                      ConvertCase{"null_source", nullptr, 3, 0, -1, ""},
                      ConvertCase{"zero_length", "abc", 0, 0, -1, ""},
                      ConvertCase{"negative_length", "abc", -2, 0, -1, ""},
                      ConvertCase{"unknown_direction", "abc", 3, 1252, -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// AnsiToUtf8 and Utf8ToAnsi give the same results as the two directions. This includes -1 for a
// null source and for 0xFF, which is not valid UTF-8.
TEST(MgrTokenConvertWrappers, FollowConvertCodePage) {
    char dst[8] = {};
    EXPECT_EQ(AnsiToUtf8("\xFC", 1, dst), 2);
    EXPECT_EQ(std::string(dst, 2), "\xC3\xBC");
    EXPECT_EQ(Utf8ToAnsi("\xC3\xBC", 2, dst), 1);
    EXPECT_EQ(dst[0], '\xFC');
    EXPECT_EQ(AnsiToUtf8(nullptr, 1, dst), -1);
    EXPECT_EQ(Utf8ToAnsi("\xFF", 1, dst), -1);
}

// ---- NarrowPinText ---------------------------------------------------------------------------------------

struct NarrowCase {
    const char* name;
    // The UTF-16 input; bytes holds the low byte of each code unit.
    std::u16string text;
    std::string bytes;
};
void PrintTo(const NarrowCase& c, std::ostream* os) {
    *os << c.name;
}

class MgrTokenNarrow : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(MgrTokenNarrow, KeepsTheLowByteOfEachUnit) {
    const NarrowCase& c = GetParam();
    // Both overloads write one byte per code unit into a buffer sized to the text, and the QString
    // and u16string versions must agree.
    std::string viaQString(c.text.size(), 'Z');
    NarrowPinText(QString::fromStdU16String(c.text), viaQString.data());
    EXPECT_EQ(viaQString, c.bytes);
    std::string viaU16(c.text.size(), 'Z');
    NarrowPinText(c.text, viaU16.data());
    EXPECT_EQ(viaU16, c.bytes);
    // NarrowPin returns a buffer whose length equals the unit count and which holds a NUL after
    // the last byte. For empty text only the length is checked.
    PinBuffer buffer = NarrowPin(QString::fromStdU16String(c.text));
    ASSERT_EQ(buffer.length(), c.text.size());
    if (!c.text.empty()) {
        EXPECT_EQ(std::string(buffer.data(), buffer.length()), c.bytes);
        EXPECT_EQ(buffer.data()[buffer.length()], '\0');
    }
}

// U+20AC keeps 0xAC and U+0416 keeps 0x16. The high byte is simply dropped, not mapped to '?' as
// ConvertCodePage does.
INSTANTIATE_TEST_SUITE_P(Table, MgrTokenNarrow,
                         ::testing::Values(NarrowCase{"ascii", u"abcdefgh", "abcdefgh"},
                                           NarrowCase{"latin1", u"\u00E9t\u00E9", "\xE9t\xE9"},
                                           NarrowCase{"euro_keeps_low_byte", u"\u20AC", "\xAC"},
                                           NarrowCase{"cyrillic_keeps_low_byte", u"\u0416", "\x16"},
                                           NarrowCase{"empty", u"", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A moved-from PinBuffer has length 0 and a null data pointer. wipe() on the target also drops its
// length to 0.
TEST(MgrTokenPinBuffer, MoveLeavesTheSourceEmpty) {
    PinBuffer a(4);
    std::memcpy(a.data(), "1234", 4);
    PinBuffer b(std::move(a));
    EXPECT_EQ(a.length(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(std::string(b.data(), 4), "1234");
    b.wipe();
    EXPECT_EQ(b.length(), 0u);
}

// ---- LabelToDisplay --------------------------------------------------------------------------------------

struct LabelCase {
    const char* name;
    std::string field; // 32 bytes
    std::string expected;
};
void PrintTo(const LabelCase& c, std::ostream* os) {
    *os << c.name;
}

// Pads text with blanks to the 32-byte field; text must be at most 32 bytes.
std::string padded(const std::string& text) {
    return text + std::string(32 - text.size(), ' ');
}

class MgrTokenLabelToDisplay : public ::testing::TestWithParam<LabelCase> {};

TEST_P(MgrTokenLabelToDisplay, TrimsAndConverts) {
    const LabelCase& c = GetParam();
    char buf[33];
    std::memcpy(buf, c.field.data(), 32);
    // buf[32] starts as 'Z', so EXPECT_STREQ passes only if LabelToDisplay writes a terminator
    // itself. For a full field it writes at index 32, so the buffer needs 33 bytes.
    buf[32] = 'Z';
    EXPECT_TRUE(LabelToDisplay(buf, 32));
    EXPECT_STREQ(buf, c.expected.c_str());
}

// Trailing blanks are trimmed and inner ones kept. UTF-8 is converted to ANSI, so C3 A9 becomes
// E9. Invalid UTF-8 leaves an empty string, while the call still returns true.
INSTANTIATE_TEST_SUITE_P(Table, MgrTokenLabelToDisplay,
                         ::testing::Values(LabelCase{"all_blanks", padded(""), ""},
                                           LabelCase{"seven_chars", padded("MyToken"), "MyToken"},
                                           LabelCase{"full_field", std::string(32, 'x'),
                                                     std::string(32, 'x')},
                                           LabelCase{"inner_blanks_kept", padded("a b"), "a b"},
                                           LabelCase{"utf8_converted", padded("Caf\xC3\xA9"), "Caf\xE9"},
                                           LabelCase{"invalid_utf8_empty", padded("ab\xFF"), ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Wrappers against a fake module that records what it receives ----------------------------------------

class MgrTokenWrappers : public ::testing::Test {
protected:
    void SetUp() override {
        // The control block is checked before binding, so a library without fake_control fails
        // here instead of at a null pointer later.
        ASSERT_NE(fake_.control(), nullptr);
        ASSERT_TRUE(fake_.bind());
        fl_ = CTokenModule::instance().functionList();
        ctl_ = fake_.control();
    }
    void TearDown() override { resetTokenLayer(); }
    // The PIN bytes and length the fake module last received.
    std::string receivedPin() const {
        return std::string(reinterpret_cast<const char*>(ctl_->pin), ctl_->pinLen);
    }

    FakeModuleRef fake_{FAKE_TOKEN_PATH};
    CK_FUNCTION_LIST* fl_ = nullptr;
    FakeControl* ctl_ = nullptr;
};

struct LabelFieldCase {
    const char* name;
    const char* label;
    std::string field;
};
void PrintTo(const LabelFieldCase& c, std::ostream* os) {
    *os << c.name;
}

class MgrTokenInitTokenLabel : public MgrTokenWrappers,
                               public ::testing::WithParamInterface<LabelFieldCase> {};

TEST_P(MgrTokenInitTokenLabel, FillsTheBlankPaddedField) {
    const LabelFieldCase& c = GetParam();
    // The same PIN is passed in every row so only the label varies.
    ASSERT_EQ(P11InitToken(fl_, 1, "87654321", 8, c.label), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctl_->label), 32), c.field);
    EXPECT_EQ(receivedPin(), "87654321");
}

// The label is converted to UTF-8, padded with blanks to 32 bytes and cut at 32. A null or empty
// label becomes 32 blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, MgrTokenInitTokenLabel,
    ::testing::Values(LabelFieldCase{"null_label", nullptr, std::string(32, ' ')},
                      LabelFieldCase{"empty_label", "", std::string(32, ' ')},
                      LabelFieldCase{"one_char", "A", padded("A")},
                      LabelFieldCase{"exactly_32", "0123456789abcdef0123456789ABCDEF",
                                     "0123456789abcdef0123456789ABCDEF"},
                      LabelFieldCase{"forty_chars_cut_to_32", "0123456789abcdef0123456789ABCDEF01234567",
                                     "0123456789abcdef0123456789ABCDEF"},
                      LabelFieldCase{"ansi_converted_to_utf8", "Caf\xE9", padded("Caf\xC3\xA9")},
                      // 31 ASCII bytes and a two-byte character: the character does not fit and is left out.
                      LabelFieldCase{"never_ends_inside_a_character", "0123456789abcdef0123456789ABCDE\xE9",
                                     "0123456789abcdef0123456789ABCDE "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MgrTokenWrappers, LoginPassesTheUtf8BytesAndTheirCount) {
    EXPECT_EQ(P11Login(fl_, 1, CKU_USER, "abcdefgh", 8), CKR_OK);
    EXPECT_EQ(receivedPin(), "abcdefgh");
    EXPECT_EQ(ctl_->userType, CKU_USER);

    // 0xE4 becomes C3 A4, so 8 ANSI bytes reach the module as 9 UTF-8 bytes with the length
    // recounted.
    EXPECT_EQ(P11Login(fl_, 1, CKU_SO, "\xE4\x62\x63\x64\x65\x66\x67\x68", 8), CKR_OK);
    EXPECT_EQ(receivedPin(), "\xC3\xA4"
                             "bcdefgh");
    EXPECT_EQ(ctl_->pinLen, 9u);
    EXPECT_EQ(ctl_->userType, CKU_SO);
}

TEST_F(MgrTokenWrappers, EmptyPinIsPassedAsNullWithLengthZero) {
    // An empty PIN reaches the module as a null pointer with length 0, and P11InitToken does the
    // same for a null PIN.
    EXPECT_EQ(P11Login(fl_, 1, CKU_USER, "", 0), CKR_OK);
    EXPECT_TRUE(ctl_->pinWasNull);
    EXPECT_EQ(ctl_->pinLen, 0u);
    EXPECT_EQ(P11InitToken(fl_, 1, nullptr, 0, "x"), CKR_OK);
    EXPECT_TRUE(ctl_->pinWasNull);
}

TEST_F(MgrTokenWrappers, ReturnTheModuleResultUnchanged) {
    // Each wrapper returns the module's result as is, for PIN errors and device errors alike.
    ctl_->pinResult = CKR_PIN_INCORRECT;
    EXPECT_EQ(P11Login(fl_, 1, CKU_USER, "abcdefgh", 8), CKR_PIN_INCORRECT);
    ctl_->pinResult = CKR_PIN_LOCKED;
    EXPECT_EQ(P11InitPin(fl_, 1, "abcdefgh", 8), CKR_PIN_LOCKED);
    ctl_->pinResult = CKR_DEVICE_ERROR;
    EXPECT_EQ(P11SetPin(fl_, 1, "abcdefgh", 8, "12345678", 8), CKR_DEVICE_ERROR);
    EXPECT_EQ(P11InitToken(fl_, 1, "abcdefgh", 8, "x"), CKR_DEVICE_ERROR);
}

TEST_F(MgrTokenWrappers, SetPinConvertsBothPins) {
    // The old and new PINs are converted separately, so 0xE9 in the new PIN arrives as C3 A9 and
    // the new length counts 9 bytes.
    EXPECT_EQ(P11SetPin(fl_, 1, "oldpin12", 8, "n\xE9wpin12", 8), CKR_OK);
    EXPECT_EQ(receivedPin(), "oldpin12");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctl_->newPin), ctl_->newPinLen), "n\xC3\xA9wpin12");
}

TEST_F(MgrTokenWrappers, StrayAnsiBytesReachTheModuleAsWindowsConvertsThem) {
    // 0x81 has no printable character in the ANSI code page: it stands for the C1 control U+0081.
    EXPECT_EQ(P11Login(fl_, 1, CKU_USER,
                       "abc\x81"
                       "defg",
                       8),
              CKR_OK);
    EXPECT_EQ(receivedPin(), "abc\xC2\x81"
                             "defg");
}

TEST(MgrTokenWrappersUnbound, FailWithoutAFunctionList) {
    // With a null function list the wrappers return CKR_GENERAL_ERROR; this test binds no module.
    EXPECT_EQ(P11Login(nullptr, 1, CKU_USER, "abcdefgh", 8), CKR_GENERAL_ERROR);
    EXPECT_EQ(P11InitToken(nullptr, 1, "abcdefgh", 8, "x"), CKR_GENERAL_ERROR);
}

} // namespace
