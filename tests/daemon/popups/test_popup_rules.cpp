/*
 * Tests the rules that decide which system pop-up windows are taken down: the language folder
 * table, the AutoPlay search pattern and its split, drive letters read from window texts, version
 * normalisation and comparison, and the check of a drive's autorun.inf against the token's
 * product, OEM id and version. Drive reads go through the platform's letter-to-folder mapping,
 * which PopupDrive points at a temporary folder. computeSearchTexts is driven through
 * FakeResources, so each case can choose the system class, edition, language and which libraries
 * load.
 */
#include "daemon/popups/popup_rules.h"

#include "daemon/config/ini_file.h"
#include "fake_desktop.h"
#include "platform/drives.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace cv5::daemon;
using cv5::platform::OsClass;

namespace {

// Converts UTF-16 through Qt, so texts print readably in failure messages and compare as
// std::string.
std::string narrow(std::u16string_view s) {
    return QString::fromUtf16(s.data(), s.size()).toStdString();
}

// Creates missing parent folders and writes the bytes unchanged, replacing any earlier file.
void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Builds an autorun.inf with CRLF line ends and the three keys that the match checks.
std::string autorun(const std::string& product, const std::string& oem, const std::string& version) {
    return "[autorun]\r\nopen=CV5.exe\r\nProduct=" + product + "\r\nOEMID=" + oem + "\r\nVersion=" + version +
           "\r\n";
}

// What a drive must match: product, OEM id, installed version and AutoPlay caption.
const AutoPlayParts kParts{u"Corvalin CV5", u"00510000", u"1.0.12.709", u"AutoPlay"};

TEST(PopupLanguageFolder, TableAndUnknownIds) {
    const std::pair<int, const char16_t*> known[] = {
        {0x0401, u"ar-SA"}, {0x0404, u"zh-TW"}, {0x0407, u"de-DE"}, {0x0409, u"en-US"},
        {0x040C, u"fr-FR"}, {0x0411, u"ja-JP"}, {0x0412, u"ko-KR"}, {0x0419, u"ru-RU"},
        {0x0421, u"id-ID"}, {0x043F, u"kk-KZ"}, {0x0804, u"zh-CN"},
    };
    // Each id of the table must give exactly its folder name.
    for (const auto& [id, folder] : known) {
        const auto found = languageFolder(id);
        ASSERT_TRUE(found) << std::hex << id;
        EXPECT_EQ(*found, folder) << std::hex << id;
    }
    // Neighbours of table entries and other common languages are not in it.
    for (const int id : {0, 0x0408, 0x0809, 0x0C04, 0x0410, 0x0415, 0x0416, 0x0804 + 1, -1})
        EXPECT_FALSE(languageFolder(id)) << std::hex << id;
}

// The pattern is product, OEM id, version and caption, each followed by a bar. An empty result
// switches the AutoPlay rule off, and any accepted pattern must split back into the same four
// parts.
TEST(PopupAutoPlayPattern, BuiltFromProductOemVersionCaption) {
    EXPECT_EQ(oemIdText(), u"00510000");
    EXPECT_EQ(autoPlayPattern(u"1.0.12.709", u"AutoPlay"), u"Corvalin CV5|00510000|1.0.12.709|AutoPlay|");

    struct Case {
        const char* what;
        std::u16string version;
        std::u16string caption;
        bool on;
    };
    // base is 26 characters, so a 232-character caption gives 26 + 232 + 1 = 259 characters and is
    // accepted, while 233 gives 260 and is refused.
    const std::u16string base = u"Corvalin CV5|00510000|1.0|";
    const Case cases[] = {
        {"no version", u"", u"AutoPlay", false},
        {"no caption", u"1.0", u"", false},
        {"bar in the version", u"1.0|x", u"AutoPlay", false},
        {"bar in the caption", u"1.0", u"Auto|Play", false},
        {"fills the buffer exactly", u"1.0", std::u16string(259 - base.size() - 1, u'a'), true},
        {"one character too long", u"1.0", std::u16string(259 - base.size(), u'a'), false},
    };
    for (const Case& c : cases) {
        const std::u16string pattern = autoPlayPattern(c.version, c.caption);
        EXPECT_EQ(!pattern.empty(), c.on) << c.what;
        if (!c.on)
            continue;
        const auto parts = splitAutoPlayPattern(pattern);
        ASSERT_TRUE(parts) << c.what;
        EXPECT_EQ(parts->product, u"Corvalin CV5");
        EXPECT_EQ(parts->oemId, u"00510000");
        EXPECT_EQ(parts->version, c.version);
        EXPECT_EQ(parts->caption, c.caption);
    }
    // Splitting needs exactly four fields, each closed by a bar: three fields, a missing final bar
    // or five fields all fail.
    for (const char16_t* bad : {u"", u"a|b|c|", u"a|b|c|d", u"a|b|c|d|e|", u"a|b|c|d|e"})
        EXPECT_FALSE(splitAutoPlayPattern(bad)) << narrow(bad);
}

// A drive letter is an opening parenthesis directly followed by an A-Z letter of either case, a
// colon and a closing parenthesis. Any blank, missing part or wrong sign gives nothing.
TEST(PopupDriveLetter, FirstParenthesisedLetterAndColon) {
    const std::pair<const char16_t*, char16_t> cases[] = {
        {u"CD Drive (E:) Corvalin CV5", u'E'},
        {u"Removable Disk (e:)", u'e'},
        {u"((F:)", u'F'},     // the "(" that is followed by the letter counts
        {u"(1:) (G:)", u'G'}, // a digit is no drive letter
        {u"(E:) (F:)", u'E'}, // the first one wins
        {u"Disk (Z:)", u'Z'},
        {u"", 0},
        {u"(E:", 0},
        {u"(E;)", 0},
        {u"( E:)", 0},
        {u"(:)", 0},
        {u"E:)", 0},
        {u"(\u00c4:)", 0}, // letters outside A-Z are not drives
        {u"Local Disk", 0},
    };
    for (const auto& [text, letter] : cases) {
        const auto found = driveLetterIn(text);
        EXPECT_EQ(found.value_or(0), letter) << narrow(text);
    }
}

// The normal form is four dot-separated parts, each at least four digits with leading zeros. Input
// must be 7 to 32 characters with at most three dots. Without dots, only 8 to 10 characters are
// accepted: the last four digits form the fourth part and the two before them the third. Parts are
// read as numbers, so extra leading zeros vanish, a wider part keeps its width, an oversized one
// saturates at the largest signed 64-bit value, and a non-number reads 0.
TEST(PopupVersion, Normalisation) {
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"1.0.12.709", u"0001.0000.0012.0709"},
        {u"0001.0000.0012.0709", u"0001.0000.0012.0709"},
        {u"10120709", u"0001.0000.0012.0709"},                         // 8 digits: 1 | 0 | 12 | 0709
        {u"110120709", u"0001.0010.0012.0709"},                        // 9 digits: 1 | 10 | 12 | 0709
        {u"2110120709", u"0021.0010.0012.0709"},                       // 10 digits: 21 | 10 | 12 | 0709
        {u"1.2.3.4", u"0001.0002.0003.0004"},                          // 7 characters, the shortest
        {u"10.20.30", u"0010.0020.0030.0000"},                         // missing parts are 0
        {u"1000000", u""},                                             // 7 characters without dots
        {u"12345678901", u""},                                         // 11 without dots
        {u"1.2.34", u""},                                              // 6 characters
        {u"00000000000000000001.0.12.000709", u"0001.0000.0012.0709"}, // 32 characters
        {u"000000000000000000001.0.12.000709", u""},                   // 33
        {u"1.0.12.9999999999999999999999", u"0001.0000.0012.9223372036854775807"}, // saturated
        {u"1.2.3.4.5", u""},                                                       // four dots
        {u"1.2.3.x7", u"0001.0002.0003.0000"}, // a part that is no number reads 0
        {u"12345.0.0.0", u"12345.0000.0000.0000"},
        {u"abcdefgh", u"0000.0000.0000.0000"},
    };
    for (const auto& [version, normal] : cases)
        EXPECT_EQ(normaliseVersion(version), normal) << narrow(version);
}

// Both sides are normalised and compared part by part as numbers. An empty normal form sorts below
// any other, and two empty forms are equal. Only the sign of the result is checked, so it is
// folded to -1, 0 or 1.
TEST(PopupVersion, Comparison) {
    struct Case {
        const char16_t* drive;
        const char16_t* installed;
        int sign; // -1, 0, 1
    };
    const Case cases[] = {
        {u"1.0.12.709", u"0001.0000.0012.0709", 0},
        {u"10120709", u"1.0.12.709", 0},
        {u"1.0.12.710", u"1.0.12.709", 1}, // newer drive
        {u"1.0.13.0", u"1.0.12.709", 1},
        {u"1.0.12.708", u"1.0.12.709", -1},
        {u"2.0.0.0", u"10.0.0.0", -1},      // compared as numbers, not as text
        {u"12345.0.0.0", u"9999.0.0.0", 1}, // longer normal form
        {u"", u"1.0.12.709", -1},           // an empty drive version is never newer
        {u"1.0", u"1.0.12.709", -1},        // too short: empty
        {u"1.0.12.709", u"junk", 1},        // nothing is installed in a form that compares
        {u"", u"", 0},
    };
    for (const Case& c : cases) {
        const int r = compareVersions(c.drive, c.installed);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << narrow(c.drive) << " vs " << narrow(c.installed);
    }
}

// A drive matches only inside a section named exactly [autorun] whose Product and OEMID equal the
// token's exactly, so a change of case or a trailing blank breaks the match. Version is lenient: a
// missing or unreadable one passes, and only a version newer than the installed one fails. LF line
// ends work as well as CRLF.
TEST(PopupAutorun, DescriptionChecks) {
    struct Case {
        const char* what;
        std::string text;
        bool match;
    };
    const Case cases[] = {
        {"the token's drive", autorun("Corvalin CV5", "00510000", "1.0.12.709"), true},
        {"older drive version", autorun("Corvalin CV5", "00510000", "1.0.12.1"), true},
        {"same version, other form", autorun("Corvalin CV5", "00510000", "10120709"), true},
        {"unreadable drive version", autorun("Corvalin CV5", "00510000", "x"), true},
        {"no Version key", "[autorun]\nProduct=Corvalin CV5\nOEMID=00510000\n", true},
        {"newer drive version", autorun("Corvalin CV5", "00510000", "1.0.12.710"), false},
        {"other OEMID", autorun("Corvalin CV5", "00520000", "1.0.12.709"), false},
        {"OEMID with a trailing blank", autorun("Corvalin CV5", "00510000 ", "1.0.12.709"), false},
        {"other Product", autorun("Corvalin CV6", "00510000", "1.0.12.709"), false},
        {"Product in other case", autorun("corvalin cv5", "00510000", "1.0.12.709"), false},
        {"no Product", "[autorun]\nOEMID=00510000\nVersion=1.0\n", false},
        {"no OEMID", "[autorun]\nProduct=Corvalin CV5\nVersion=1.0\n", false},
        {"section named otherwise", "[AutoRun]\nProduct=Corvalin CV5\nOEMID=00510000\n", false},
        {"no section", "Product=Corvalin CV5\nOEMID=00510000\n", false},
    };
    for (const Case& c : cases) {
        CIniFile ini;
        ini.loadBytes(c.text);
        EXPECT_EQ(autorunMatches(ini, kParts), c.match) << c.what;
    }
}

// The drive letter reaches the folder of that drive only through the platform's mapping, and the file
// is read there and nowhere else.
class PopupDrive : public ::testing::Test {
protected:
    // Letter E is mapped to drive-e; elsewhere lies beside it, outside the drive, to hold files
    // that must not be read.
    void SetUp() override {
        drive_ = dir_.path() / "drive-e";
        outside_ = dir_.path() / "elsewhere";
        std::filesystem::create_directories(drive_);
        std::filesystem::create_directories(outside_);
        cv5::platform::setDriveRoot(u'E', drive_);
    }
    // Clearing the mapping keeps E from leaking into later tests.
    void TearDown() override { cv5::platform::clearDriveRoots(); }

    cv5test::TempDir dir_{"cv5-popups-drive"};
    std::filesystem::path drive_;
    std::filesystem::path outside_;
};

TEST_F(PopupDrive, ReadsTheAutorunOfTheMappedDrive) {
    writeFile(drive_ / "autorun.inf", autorun("Corvalin CV5", "00510000", "1.0.12.709"));
    EXPECT_TRUE(driveAutorunMatches(u'E', kParts));
    EXPECT_TRUE(driveAutorunMatches(u'e', kParts));  // a letter names its drive in either case
    EXPECT_FALSE(driveAutorunMatches(u'F', kParts)); // no such drive
    EXPECT_FALSE(driveAutorunMatches(u'1', kParts));

    // UTF-16 with its byte-order mark is read like the other INI files.
    const QString text = QString::fromStdString(autorun("Corvalin CV5", "00510000", "1.0.12.709"));
    // FF FE is the UTF-16 byte-order mark; the text's 16-bit units follow as they lie in memory.
    std::string utf16("\xFF\xFE", 2);
    utf16.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    writeFile(drive_ / "autorun.inf", utf16);
    EXPECT_TRUE(driveAutorunMatches(u'E', kParts));
}

TEST_F(PopupDrive, NothingOutsideTheDriveAndNothingBroken) {
    const std::string good = autorun("Corvalin CV5", "00510000", "1.0.12.709");
    writeFile(outside_ / "autorun.inf", good);

    // A symbolic link on the drive that points at a matching description elsewhere is not followed.
    std::filesystem::create_symlink(outside_ / "autorun.inf", drive_ / "autorun.inf");
    // An absolute link here and a relative one below both point at the matching file, and both
    // must be refused.
    EXPECT_FALSE(driveAutorunMatches(u'E', kParts));
    std::filesystem::remove(drive_ / "autorun.inf");
    std::filesystem::create_symlink("../elsewhere/autorun.inf", drive_ / "autorun.inf");
    EXPECT_FALSE(driveAutorunMatches(u'E', kParts));
    std::filesystem::remove(drive_ / "autorun.inf");

    // A folder, a description that does not parse, an oversized one.
    std::filesystem::create_directory(drive_ / "autorun.inf");
    // A folder under the file's name is not read as a description.
    EXPECT_FALSE(driveAutorunMatches(u'E', kParts));
    std::filesystem::remove(drive_ / "autorun.inf");
    // Repeating a key makes the file fail to parse, so it is refused even though every value
    // matches.
    writeFile(drive_ / "autorun.inf", good + "Product=Corvalin CV5\r\n"); // a key twice
    EXPECT_FALSE(driveAutorunMatches(u'E', kParts));
    // Padding the good text with kMaxAutorunBytes more bytes takes it past the size limit.
    writeFile(drive_ / "autorun.inf", good + std::string(kMaxAutorunBytes, ';'));
    EXPECT_FALSE(driveAutorunMatches(u'E', kParts));
    writeFile(drive_ / "autorun.inf", "");
    EXPECT_FALSE(driveAutorunMatches(u'E', kParts));

    // The same drive matches again with the good file, so each refusal above came from the file
    // itself.
    writeFile(drive_ / "autorun.inf", good);
    EXPECT_TRUE(driveAutorunMatches(u'E', kParts));
}

// One case for computeSearchTexts: the system class, edition, drive version and language id go in,
// and the three expected texts come out.
struct TextsCase {
    const char* what;
    OsClass os;
    const Edition* edition;
    std::u16string version;
    int language;
    bool hotplug; // "hotplug.dll" can be loaded
    std::u16string unsafeRemoval;
    std::u16string newHardware;
    std::u16string autoPlay;
};

// Before Vista, the unsafe-removal text comes from hotplug.dll only on 2000, and the wizard text
// comes from newdev.dll on 2000, XP and 98. From Vista on, only the AutoPlay pattern is built, and
// only for the current edition with a version and a language whose folder holds the
// shell32.dll.mui caption.
TEST(PopupSearchTexts, BySystemEditionAndResources) {
    const std::u16string pattern = u"Corvalin CV5|00510000|1.0.12.709|AutoPlay|";
    const TextsCase cases[] = {
        {"2000: all but AutoPlay", OsClass::Win2000, &kEditionVoruv, u"1.0.12.709", 0x0409, true,
         u"Safely Remove", u"Found New Hardware", u""},
        {"2000, earlier edition", OsClass::Win2000, &kEditionCertmoor, u"1.0.12.709", 0x0409, true,
         u"Safely Remove", u"Found New Hardware", u""},
        {"2000 without hotplug.dll", OsClass::Win2000, &kEditionVoruv, u"1.0", 0x0409, false, u"",
         u"Found New Hardware", u""},
        {"XP: the wizard only", OsClass::WinXP, &kEditionVoruv, u"1.0.12.709", 0x0409, true, u"",
         u"Found New Hardware", u""},
        {"98: the wizard only", OsClass::Win98, &kEditionCertmoor, u"1.0.12.709", 0x0409, true, u"",
         u"Found New Hardware", u""},
        {"Vista: AutoPlay", OsClass::Vista, &kEditionVoruv, u"1.0.12.709", 0x0409, true, u"", u"", pattern},
        {"7: AutoPlay", OsClass::Win7AndLater, &kEditionVoruv, u"1.0.12.709", 0x0409, true, u"", u"",
         pattern},
        {"7 without Version", OsClass::Win7AndLater, &kEditionVoruv, u"", 0x0409, true, u"", u"", u""},
        {"7, language not in the table", OsClass::Win7AndLater, &kEditionVoruv, u"1.0.12.709", 0x0408, true,
         u"", u"", u""},
        {"7, language without its folder", OsClass::Win7AndLater, &kEditionVoruv, u"1.0.12.709", 0x0407, true,
         u"", u"", u""},
        {"7, earlier edition has no AutoPlay rule", OsClass::Win7AndLater, &kEditionCertmoor, u"1.0.12.709",
         0x0409, true, u"", u"", u""},
    };
    for (const TextsCase& c : cases) {
        cv5test::FakeResources resources;
        if (c.hotplug)
            resources.dialog("hotplug.dll", 330, u"Safely Remove");
        resources.string("newdev.dll", 2121, u"Found New Hardware");
        // Registered only under en-US, so 0x0407, which the table maps to de-DE, finds no caption.
        resources.dialog("C:\\Windows\\system32\\en-US\\shell32.dll.mui", 1121, u"AutoPlay");
        resources.setLanguage(c.language);
        const SearchTexts texts = computeSearchTexts(c.os, *c.edition, c.version, resources);
        EXPECT_EQ(narrow(texts.unsafeRemoval), narrow(c.unsafeRemoval)) << c.what;
        EXPECT_EQ(narrow(texts.newHardware), narrow(c.newHardware)) << c.what;
        EXPECT_EQ(narrow(texts.autoPlay), narrow(c.autoPlay)) << c.what;
    }
}

// A 400-character system text comes back cut to 259 characters.
TEST(PopupSearchTexts, LongSystemTextsKeepTheirBuffer) {
    cv5test::FakeResources resources;
    resources.string("newdev.dll", 2121, std::u16string(400, u'w'));
    const SearchTexts texts = computeSearchTexts(OsClass::WinXP, kEditionVoruv, u"", resources);
    EXPECT_EQ(texts.newHardware, std::u16string(259, u'w'));
}

// With the real platform resources and windows, every combination gives empty texts and there are
// no windows to enumerate.
TEST(PopupSearchTexts, ThisPlatformHasNoneOfTheResources) {
    for (const OsClass os : {OsClass::Win2000, OsClass::WinXP, OsClass::Vista, OsClass::Win7AndLater})
        for (const Edition* edition : {&kEditionVoruv, &kEditionCertmoor})
            EXPECT_TRUE(
                computeSearchTexts(os, *edition, u"1.0.12.709", cv5::platform::systemResources()).allEmpty());
    EXPECT_TRUE(cv5::platform::topLevelWindows().enumerate().empty());
}

} // namespace
