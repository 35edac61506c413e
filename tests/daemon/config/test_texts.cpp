/*
 * Checks builtinText for both editions: an edition's own text for an id wins over the shared one,
 * an id neither edition has gives an empty string, and texts both share keep one wording. It also
 * checks the edition's instance and window names, and formatText's small printf subset. Each
 * formatText case gives a format and a list of TextArg values; the output must match exactly, or,
 * for the huge width, only stay short.
 */
#include "daemon/config/texts.h"

#include <gtest/gtest.h>

using namespace cv5::daemon;

namespace {

TEST(EditionTexts, EditionTextsOverrideTheSharedOnes) {
    struct Case {
        int id;
        const char16_t* voruv;
        const char16_t* certmoor;
    };
    // Each row gives the text each edition must return. An empty entry means that edition has no
    // text for the id, as with 1016, which only the current edition has, and 4242, which neither
    // has.
    const Case cases[] = {
        {11003, u"Certificate Register - %s", u"Ambrel Certificate Register - %s"},
        {10021, u"The user PIN has not been changed after initialized. Would you like to change it now?",
         u"Your Corvalin CV5 User PIN has not been changed after initialization, please change it!?"},
        {1016, u"New USBKey PIN(%d to %d characters):", u""},
        {1029, u"", u"New PIN(%d to %d characters):"},
        {5005, u"Change USBKey PIN failed!", u""},
        {5002, u"", u"Wrong PIN, please try again."},
        {1000, u"", u"Error"},
        {1014, u"Old User PIN:", u""},
        {10000, u"USBKey is inserted!", u"USBKey is inserted!"},
        {137, u"Change User PIN", u"Change User PIN"},
        {4242, u"", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(builtinText(kEditionVoruv, c.id), QString::fromUtf16(c.voruv)) << c.id;
        EXPECT_EQ(builtinText(kEditionCertmoor, c.id), QString::fromUtf16(c.certmoor)) << c.id;
    }
    // The current edition's mutex name is built from a braced identifier, and the earlier
    // edition's names from one without braces.
    EXPECT_EQ(kEditionVoruv.instanceMutexName(),
              "{0DA2708E-5114-41b5-80D8-719B76E078FB}_certmoor_single_instance");
    EXPECT_EQ(kEditionCertmoor.instanceMessageName(),
              "268ABFC2-1CED-41CE-9F8A-1B40045D8935_certmoor_single_instance_msgid");
    EXPECT_EQ(kEditionCertmoor.balloonClassName(), "BALLOON268ABFC2-1CED-41CE-9F8A-1B40045D8935");
}

// Formats come from language files: nothing in one may read an argument that was not given.
TEST(FormatText, PrintfSubsetSafeWithForeignFormats) {
    struct Case {
        const char16_t* format;
        std::initializer_list<TextArg> args;
        const char16_t* expected;
    };
    const QString kind = QStringLiteral("Certificate");
    // Numbers are passed as long long. %u of -1 prints 4294967295, which shows the value is cut to
    // 32 bits. %05d of -42 counts the sign in the width of 5. Conversions with no argument left,
    // and unknown ones such as %n and %p, are copied as written. A text given for %d is written as
    // is, and a number given for %s is written as digits.
    const Case cases[] = {
        {u"Saving %s, please wait...", {kind}, u"Saving Certificate, please wait..."},
        {u"New PIN(%d to %d characters):", {8LL, 12LL}, u"New PIN(8 to 12 characters):"},
        {u"failed! [0x%08X]", {0xA0LL}, u"failed! [0x000000A0]"},
        {u"%x|%5d|%-5d|%05d|%ld|%u",
         {255LL, 42LL, 42LL, -42LL, 7LL, -1LL},
         u"ff|   42|42   |-0042|7|4294967295"},
        {u"100%% %s", {kind}, u"100% Certificate"},
        {u"%s %s %s %n %p", {kind}, u"Certificate %s %s %n %p"}, // more conversions than arguments
        {u"%n%s", {kind}, u"%nCertificate"},                     // unknown conversions stay as written
        {u"%d days", {kind}, u"Certificate days"},               // a text for %d is written as it is
        {u"%s", {3LL}, u"3"},
        {u"ends with %", {1LL}, u"ends with %"},
        {u"%999999999999d", {1LL}, nullptr}, // a huge width is capped, not allocated
        {u"no conversions", {kind, 1LL}, u"no conversions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.format).toStdString());
        const QString out = formatText(QString::fromUtf16(c.format), c.args);
        // A null expected text marks the huge-width case, where only the output's length is
        // checked.
        if (c.expected)
            EXPECT_EQ(out, QString::fromUtf16(c.expected));
        else
            EXPECT_LE(out.size(), 300);
    }
}

} // namespace
