/*
 * Tests CLanguageTable. Most cases are byte strings given to loadBytes, with the byte-order mark
 * put in front unless the case is raw, then one key is looked up with "DEFAULT" as the fallback. A
 * second test writes very large files and checks that loadFile and loadBytes agree at the size
 * limit. The last test finds the process-wide table under CV5_ROOT and shows that it is loaded
 * once until it is reset.
 */
#include "manager/shell/language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace cv5::manager;

namespace {

const QByteArray kBom("\xEF\xBB\xBF");

struct Case {
    const char* name;
    QByteArray file; // without the byte-order mark unless raw
    bool raw;        // true: the bytes are the whole file
    int key;
    const char16_t* expected; // nullptr: the default
};

// gtest prints only the case name instead of dumping the raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// A fresh table is used for each case, so no earlier case leaks in. A missing key returns the
// given fallback.
QString lookupIn(const Case& c) {
    CLanguageTable table;
    table.loadBytes(c.raw ? c.file : kBom + c.file);
    return table.lookup(c.key, QStringLiteral("DEFAULT"));
}

class LanguageRules : public ::testing::TestWithParam<Case> {};

TEST_P(LanguageRules, LooksUp) {
    const Case& c = GetParam();
    // A null expected value means the key must be undefined, so the fallback comes back.
    const QString expected = c.expected ? QString::fromUtf16(c.expected) : QStringLiteral("DEFAULT");
    EXPECT_EQ(lookupIn(c), expected);
}

// The rules these cases fix are the following. The key is everything before the first equals sign,
// so "5000 " is not 5000. Lines shorter than three characters are skipped. The first three bytes
// are always dropped: raw "5000=x" becomes "0=x", which leaves 5000 undefined. A NUL ends the
// text: the 15 bytes are 7 of "5000=a\n", the NUL, then 7 more that are ignored. Invalid UTF-8
// before the NUL discards the whole table, so even the valid 5001 line gives the fallback.
INSTANTIATE_TEST_SUITE_P(
    Table, LanguageRules,
    ::testing::Values(
        Case{"PlainEntry", "5000=Bibliothek fehlt\n", false, 5000, u"Bibliothek fehlt"},
        Case{"BlanksAroundEqualsBelongToKey", "5000 = text\n", false, 5000, nullptr},
        Case{"ValueMayContainEquals", "5000=a=b==c\n", false, 5000, u"a=b==c"},
        Case{"ValueKeepsLeadingBlank", "5000= spaced \n", false, 5000, u" spaced "},
        Case{"SectionLineSkipped", "[strings]\n5000=x\n", false, 5000, u"x"},
        Case{"SectionLineIsNotAnEntry", "[5000=x]\n", false, 5000, nullptr},
        Case{"SemicolonComment", ";5000=x\n", false, 5000, nullptr},
        Case{"HashComment", "#5000=x\n", false, 5000, nullptr},
        Case{"TwoCharLineIgnored", "5=\n", false, 5, nullptr},
        Case{"ThreeCharLineDefines", "5=x\n", false, 5, u"x"},
        Case{"EmptyValueIsEmptyText", "5000=\n", false, 5000, u""},
        Case{"FirstDuplicateWins", "5000=first\n5000=second\n", false, 5000, u"first"},
        Case{"LineWithoutEqualsIgnored", "5000 text\n5001=y\n", false, 5000, nullptr},
        Case{"CarriageReturnSplits", "5000=a\r5001=b\r\n", false, 5001, u"b"},
        Case{"CrLfLeavesNoCarriageReturnInValue", "5000=a\r\n", false, 5000, u"a"},
        Case{"NoLineBreakAtEnd", "1=x\n5000=last", false, 5000, u"last"},
        Case{"KeysAreExactNoLeadingZero", "05000=x\n", false, 5000, nullptr},
        Case{"NegativeKey", "-1=minus one\n", false, -1, u"minus one"},
        Case{"Utf8Value", "9107=\xE2\x80\x9CZ\xC3\xBCrich\xE2\x80\x9D\n", false, 9107,
             u"\u201CZ\u00FCrich\u201D"},
        Case{"MissingBomLosesFirstThreeBytes", "5000=x\n5001=y\n", true, 5000, nullptr},
        Case{"MissingBomKeepsLaterLines", "5000=x\n5001=y\n", true, 5001, u"y"},
        Case{"AnyFirstThreeBytesSkipped", "XYZ5000=x\n", true, 5000, u"x"},
        Case{"ShorterThanMark", "\xEF\xBB", true, 5000, nullptr},
        Case{"TextEndsAtNul",
             QByteArray("5000=a\n\0"
                        "5001=b\n",
                        15),
             false, 5001, nullptr},
        // Not UTF-8 at all: no line is taken, the defaults are shown instead of
        // replacement characters.
        Case{"InvalidUtf8GivesNoTable", "5000=\xC3\n5001=ok\n", false, 5001, nullptr},
        Case{"Windows1252FileGivesNoTable", "2500=Schl\xFCssel\n5001=ok\n", false, 5001, nullptr},
        Case{"OverlongFormGivesNoTable", "5001=\xC0\xAF\n", false, 5001, nullptr},
        Case{"InvalidBytesAfterNulDoNotCount", QByteArray("5001=ok\n\0\xFF", 10), false, 5001, u"ok"},
        Case{"DaemonStyleFile", "[settings]\nlang=1033\n[strings]\n2500=Einstellungen\n", false, 2500,
             u"Einstellungen"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A missing file leaves the table unloaded, and every lookup returns the caller's fallback.
TEST(LanguageTable, NotLoadedGivesDefaults) {
    CLanguageTable table;
    EXPECT_FALSE(table.loadFile("/nonexistent/cv5mgr_1033.lng"));
    EXPECT_FALSE(table.loaded());
    EXPECT_EQ(table.lookup(5000, QStringLiteral("Initialize PKCS#11 library failed!")),
              QStringLiteral("Initialize PKCS#11 library failed!"));
}

// Very large files: up to the limit they load in one pass (millions of empty lines, one huge line);
// above it the built-in texts are used.
TEST(LanguageTable, HugeFilesLoadToTheLimitAndAreRefusedAbove) {
    // A private temporary folder keeps these large files apart from other tests.
    char tmpl[] = "/tmp/cv5-lang-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path file = std::filesystem::path(tmpl) / "cv5mgr_1033.lng";
    const qsizetype limit = CLanguageTable::kMaxFileSize;
    // Builds a file of exactly size bytes: the mark and head, then filler, then tail. For the
    // first case, 3+4 head bytes and 11 tail bytes leave limit−18 newlines.
    auto fill = [](QByteArray head, QByteArray tail, qsizetype size, char filler) {
        QByteArray bytes = kBom + head;
        bytes += QByteArray(size - bytes.size() - tail.size(), filler);
        return bytes + tail;
    };
    struct Huge {
        const char* name;
        QByteArray bytes;
        int key;
        bool loaded;
    };
    // The first two cases are exactly kMaxFileSize long and load. One byte more is refused, and
    // the 50 MB file is expected to be refused too.
    const Huge cases[] = {
        {"empty lines up to the limit", fill("1=a\n", "\n5000=last\n", limit, '\n'), 5000, true},
        {"one line up to the limit", fill("5000=", "\n", limit, 'x'), 5000, true},
        {"one byte over the limit", fill("5000=first\n", "\n", limit + 1, '\n'), 5000, false},
        {"50 MB of entries", fill("5000=first\n", "\n", 50 * 1000 * 1000, ';'), 5000, false},
    };
    for (const auto& c : cases) {
        {
            // The inner scope closes the stream, so every byte is on disk before loadFile reads
            // it.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(c.bytes.constData(), c.bytes.size());
        }
        CLanguageTable table;
        EXPECT_EQ(table.loadFile(file), c.loaded) << c.name;
        EXPECT_EQ(table.loaded(), c.loaded) << c.name;
        const QString text = table.lookup(c.key, QStringLiteral("DEFAULT"));
        // The fallback comes back exactly when the file was refused.
        EXPECT_EQ(text == QStringLiteral("DEFAULT"), !c.loaded) << c.name;
        // loadBytes must give the same text as loadFile, so the size limit holds for bytes as well
        // as files.
        CLanguageTable fromBytes;
        fromBytes.loadBytes(c.bytes);
        EXPECT_EQ(fromBytes.lookup(c.key, QStringLiteral("DEFAULT")), text) << c.name;
    }
    std::filesystem::remove_all(tmpl);
}

// The process-wide table reads the manager's file under the program-files folder, once.
TEST(LanguageTable, ReadsManagerFileUnderProgramFiles) {
    char tmpl[] = "/tmp/cv5-lang-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path root(tmpl);
    // Points the program-files root at the temporary folder, so managerFile resolves inside it.
    setenv("CV5_ROOT", tmpl, 1);
    const auto dir = root / "opt" / "Quillant" / "Corvalin_CV5" / "lang";
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir / "cv5mgr_1033.lng", std::ios::binary);
        // The mark, then one entry ending in CR LF.
        out << "\xEF\xBB\xBF"
            << "1010=Token-Verwaltung\r\n";
    }
    EXPECT_EQ(CLanguageTable::managerFile(), dir / "cv5mgr_1033.lng");
    // Resetting drops the process-wide table, so the next lookup reads the file.
    resetLanguageTableForTesting();
    EXPECT_EQ(lookup(1010, QStringLiteral("Corvalin CV5 Manager")), QStringLiteral("Token-Verwaltung"));
    // Loaded once: a later change of the file is not seen.
    std::filesystem::remove(dir / "cv5mgr_1033.lng");
    EXPECT_EQ(lookup(1010, QStringLiteral("Corvalin CV5 Manager")), QStringLiteral("Token-Verwaltung"));
    // After a reset the deleted file is read again, and the built-in text is returned.
    resetLanguageTableForTesting();
    EXPECT_EQ(lookup(1010, QStringLiteral("Corvalin CV5 Manager")), QStringLiteral("Corvalin CV5 Manager"));
    // Resetting and unsetting the root keeps this table and folder from reaching later tests.
    resetLanguageTableForTesting();
    unsetenv("CV5_ROOT");
    std::filesystem::remove_all(root);
}

} // namespace
