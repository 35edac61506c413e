/*
 * Tests how CLangPack finds and loads language files, and how locales map to language ids. The
 * fixture writes files under install/lang, by default behind a UTF-8 byte-order mark.
 * configureLangPack sets the folder and name prefix from the edition and the product values.
 * setLanguageId loads the matching file. text, currentId, languageName and the font getters return
 * the file's values, or fixed defaults (1033, "English", "Tahoma", 8) when no file loaded.
 */
#include "daemon/config/lang_pack.h"
#include "daemon/config/settings.h"

#include "config_env.h"

#include <gtest/gtest.h>

using namespace cv5::daemon;
using cv5test::ConfigEnv;

namespace {

class LangPackTest : public ::testing::Test {
protected:
    // A language file under install/lang/ with the current edition's name for id.
    void writeLanguage(int id, const std::string& body, const std::string& mark = "\xEF\xBB\xBF") {
        // %04d pads the id to four digits: id 7 gives cv5voruv_0007.lng.
        char name[32];
        std::snprintf(name, sizeof name, "cv5voruv_%04d.lng", id);
        ConfigEnv::writeFile(env.install() / "lang" / name, mark + body);
    }
    // keyOpened and path are what make the pack look under the install folder.
    ProductValues product() const {
        ProductValues p;
        p.keyOpened = true;
        p.path = QString::fromStdString(env.install().string());
        return p;
    }

    ConfigEnv env;
};

// A complete file: the required CodePage and Language, the optional font keys, and two strings.
const std::string kGerman =
    "[settings]\r\nCodePage=1252\r\nLanguage=Deutsch\r\nFontFace=Arial\r\nFontHeight=10\r\n"
    "[strings]\r\n10000=USB-Schl\xC3\xBCssel eingesteckt!\r\n137=PIN \xC3\xA4ndern\r\n";

TEST_F(LangPackTest, FileNameByEdition) {
    struct Case {
        const Edition* edition;
        int id;
        const char* suffix;
    };
    // The current edition pads the id to four digits. The earlier one writes it unpadded, with the
    // same prefix.
    const Case cases[] = {
        {&kEditionVoruv, 7, "/install/lang/cv5voruv_0007.lng"},
        {&kEditionVoruv, 2052, "/install/lang/cv5voruv_2052.lng"},
        {&kEditionCertmoor, 7, "/install/lang/cv5voruv_7.lng"},
    };
    for (const Case& c : cases) {
        CLangPack pack;
        configureLangPack(pack, *c.edition, product());
        pack.setLanguageId(c.id);
        EXPECT_TRUE(pack.fileName().endsWith(QLatin1String(c.suffix))) << pack.fileName().toStdString();
    }
    // The earlier edition takes "LanguageId" from the registry; the current one ignores it.
    ProductValues withId = product();
    // Only the earlier edition takes this id; the current one keeps the user's default.
    withId.languageId = 1036;
    CLangPack earlier;
    configureLangPack(earlier, kEditionCertmoor, withId);
    EXPECT_TRUE(earlier.fileName().endsWith(u"_1036.lng"));
    CLangPack current;
    configureLangPack(current, kEditionVoruv, withId);
    EXPECT_TRUE(current.fileName().endsWith(u"_1033.lng")); // the user's default, no locale set
}

TEST_F(LangPackTest, LoadedFileGivesTextsIdAndFont) {
    writeLanguage(1031, kGerman);
    CLangPack pack;
    configureLangPack(pack, kEditionVoruv, product());
    pack.setLanguageId(1031);
    EXPECT_EQ(pack.text(10000, "USBKey is inserted!"), QString::fromUtf16(u"USB-Schlüssel eingesteckt!"));
    EXPECT_EQ(pack.text(10001, "USBkey is removed!"), u"USBkey is removed!"); // missing id: the default
    EXPECT_TRUE(pack.isLoaded());
    EXPECT_EQ(pack.currentId(), 1252); // the file's CodePage
    EXPECT_EQ(pack.languageName(), u"Deutsch");
    EXPECT_EQ(pack.fontFace(), u"Arial");
    EXPECT_EQ(pack.fontHeight(), 10);
}

TEST_F(LangPackTest, IncompleteFilesAreRejected) {
    struct Case {
        const char* name;
        std::string body;
    };
    // Each body lacks a required section or key, or repeats a key. "[Settings]" fails because
    // section names are case-sensitive.
    const Case cases[] = {
        {"no Language", "[settings]\r\nCodePage=936\r\n[strings]\r\n10000=x\r\n"},
        {"no CodePage", "[settings]\r\nLanguage=Chinese\r\n[strings]\r\n10000=x\r\n"},
        {"no strings", "[settings]\r\nCodePage=936\r\nLanguage=Chinese\r\n"},
        {"no settings", "[strings]\r\n10000=x\r\n"},
        {"same key twice",
         "[settings]\r\nCodePage=936\r\nLanguage=Chinese\r\n[strings]\r\n10000=x\r\n10000=y\r\n"},
        {"key case differs", "[Settings]\r\nCodePage=936\r\nLanguage=Chinese\r\n[strings]\r\n10000=x\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeLanguage(2052, c.body);
        CLangPack pack;
        configureLangPack(pack, kEditionVoruv, product());
        pack.setLanguageId(2052);
        EXPECT_EQ(pack.text(10000, "USBKey is inserted!"), u"USBKey is inserted!");
        EXPECT_FALSE(pack.isLoaded());
        // A rejected file leaves every value at its default, as if no file existed.
        EXPECT_EQ(pack.currentId(), 1033);
        EXPECT_EQ(pack.languageName(), u"English");
        EXPECT_EQ(pack.fontFace(), u"Tahoma");
        EXPECT_EQ(pack.fontHeight(), 8);
    }
    // The minimal accepted file: defaults for the font.
    writeLanguage(2052, "[settings]\r\nCodePage=936\r\nLanguage=Chinese\r\n[strings]\r\n");
    CLangPack pack;
    configureLangPack(pack, kEditionVoruv, product());
    pack.setLanguageId(2052);
    EXPECT_EQ(pack.currentId(), 936);
    EXPECT_EQ(pack.fontFace(), u"Tahoma");
    EXPECT_EQ(pack.fontHeight(), 8);
}

// The pack re-reads a file only when the id, folder or prefix changes. Setting the same id again
// keeps the cached texts.
TEST_F(LangPackTest, LoadsOnceAndAgainAfterAChange) {
    writeLanguage(1031, kGerman);
    writeLanguage(1036, "[settings]\r\nCodePage=1252\r\nLanguage=Fran\xC3\xA7\x61is\r\n[strings]\r\n10000="
                        "Ins\xC3\xA9r\xC3\xA9\r\n");
    CLangPack pack;
    configureLangPack(pack, kEditionVoruv, product());
    pack.setLanguageId(1031);
    EXPECT_EQ(pack.languageName(), u"Deutsch");

    // The file is read once: a change on disk shows only after the id, directory or prefix changed.
    writeLanguage(1031, "[settings]\r\nCodePage=1252\r\nLanguage=Neu\r\n[strings]\r\n");
    pack.setLanguageId(1031);
    EXPECT_EQ(pack.languageName(), u"Deutsch");
    pack.setLanguageId(1036);
    EXPECT_EQ(pack.text(10000, "x"), QString::fromUtf16(u"Inséré"));
    pack.setLanguageId(1031);
    EXPECT_EQ(pack.languageName(), u"Neu");
    pack.setLanguageId(1049); // no such file
    EXPECT_EQ(pack.text(10000, "USBKey is inserted!"), u"USBKey is inserted!");
    // A failed load resets currentId to 1033 rather than keeping the previous file's code page.
    EXPECT_EQ(pack.currentId(), 1033);
    // The prefix may contain a folder part, which becomes part of the path.
    pack.setPrefix("lang/other");
    EXPECT_TRUE(pack.fileName().endsWith(u"lang/other_1049.lng"));
}

TEST_F(LangPackTest, ExecutableCompletesDirectoryAndPrefix) {
    // Alone, the executable path gives its folder and its name without the extension:
    // "CV5_voruv.bin" becomes "CV5_voruv_1033.lng".
    const QString exe = QString::fromStdString((env.install() / "bin" / "CV5_voruv.bin").string());
    CLangPack pack;
    pack.setExecutablePath(exe);
    EXPECT_EQ(pack.fileName(),
              QString::fromStdString((env.install() / "bin" / "CV5_voruv_1033.lng").string()));
    // Without "Path" the configured pack still takes the executable's folder, with the edition's prefix.
    CLangPack configured;
    configured.setExecutablePath(exe);
    // Empty product values have no "Path", so the executable's folder is kept and the edition adds
    // "lang/" and its prefix.
    configureLangPack(configured, kEditionVoruv, ProductValues{});
    EXPECT_EQ(configured.fileName(),
              QString::fromStdString((env.install() / "bin" / "lang" / "cv5voruv_1033.lng").string()));
}

TEST_F(LangPackTest, DirectoryAndPrefixAtMost254Characters) {
    CLangPack pack;
    pack.setPrefix("p");
    // "/" + 251 + "/" makes a 253-character folder; with "p" that is 254, which is accepted. 252
    // makes 255, which gives an empty file name, and text returns its default.
    pack.setDirectory("/" + QString(251, u'd') + "/"); // 254 with the prefix
    EXPECT_FALSE(pack.fileName().isEmpty());
    pack.setDirectory("/" + QString(252, u'd') + "/");
    EXPECT_TRUE(pack.fileName().isEmpty());
    EXPECT_EQ(pack.text(1, "OK"), u"OK");
}

TEST(UserLanguage, FromTheLocale) {
    // Encoding and "@" suffixes are ignored, and the region can change the id. Unknown, "C",
    // "POSIX" and empty locales give 1033.
    const std::pair<const char*, int> cases[] = {
        {"en_US.UTF-8", 1033}, {"zh_CN.UTF-8", 2052},
        {"de_DE", 1031},       {"de_DE@euro", 1031},
        {"de_CH.UTF-8", 2055}, {"de_LU.UTF-8", 1031},
        {"zh_TW", 1028},       {"pt_BR", 1046},
        {"fr", 1036},          {"ja_JP.eucJP", 1041},
        {"xx_YY", 1033},       {"C", 1033},
        {"POSIX", 1033},       {"", 1033},
    };
    for (const auto& [locale, id] : cases)
        EXPECT_EQ(languageIdForLocale(locale), id) << locale;

    ConfigEnv env; // clears the variables
    EXPECT_EQ(userDefaultLanguageId(), 1033);
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    EXPECT_EQ(userDefaultLanguageId(), 2052);
    ::setenv("LC_MESSAGES", "ru_RU.UTF-8", 1);
    EXPECT_EQ(userDefaultLanguageId(), 1049);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(userDefaultLanguageId(), 1031);
    // ConfigEnv only clears these variables when constructed, so they are cleared here to keep
    // them away from later tests in this process.
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"})
        ::unsetenv(v);
}

} // namespace
