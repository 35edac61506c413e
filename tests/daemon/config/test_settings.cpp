/*
 * Tests how CSettingsReader reads the enciphered settings file cv5cfg.ini through the product key
 * and install directory that ConfigEnv provides. It also tests how settingsFromDocument turns the
 * parsed text into DaemonSettings for each OS class. Files written by the openssl program must
 * read back, so the program's cipher and its block padding match theirs. Each kind of damaged file
 * maps to its own SettingsError and leaves the start values in place until applyFallback is
 * called. The fixture writes the file in two ways: writeWithOpenssl takes bytes the test has
 * already padded, and writeText goes through encipherSettings.
 */
#include "daemon/config/lang_pack.h"
#include "daemon/config/settings.h"

#include "config_env.h"
#include "openssl_cli.h"

#include <gtest/gtest.h>

using namespace cv5::daemon;
using cv5::platform::OsClass;
using cv5test::ConfigEnv;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    // The reader looks for the file in the install directory under this name.
    std::filesystem::path settingsFile() const { return env.install() / "cv5cfg.ini"; }

    // Enciphers plain (already padded) with the openssl program into the settings file.
    void writeWithOpenssl(const std::string& plain, const SettingsKey& key = builtinSettingsKey()) {
        const auto plainFile = env.path() / "plain.bin";
        ConfigEnv::writeFile(plainFile, plain);
        // The first argument true asks the helper to encipher, and a nonzero result fails the test
        // at once.
        ASSERT_EQ(cv5test::opensslDesEde(true, plainFile, settingsFile(), key), 0);
    }
    void writeText(const QString& text, const SettingsKey& key = builtinSettingsKey()) {
        // encipherSettings converts the text and pads it itself, so unlike writeWithOpenssl the
        // caller passes unpadded text.
        const SettingsCipherText c = encipherSettings(text, key);
        ASSERT_TRUE(c.ok()) << describe(c.error).toStdString();
        ConfigEnv::writeFile(settingsFile(), c.bytes);
    }

    ConfigEnv env;
};

TEST_F(SettingsTest, FileEncipheredByOpensslReadsBack) {
    env.createProductKey();
    env.setString("Version", u"1.0.12.709");
    env.setString("http", u"https://example.com/token");
    // ANSI text (0xE9 is "é"; 0x81, without a printable character, is read as U+0081 as Windows reads
    // it), its own padding: bytes whose values do not matter, the last one their count.
    const std::string text = "[Others]\r\n"
                             "exec_mgr_if_dbclcik=1\r\n"
                             "exec_mgr_name=  Caf\xE9\x81 Manager.exe \r\n"
                             "show_msg=0\r\n"
                             "show_voruv_logo=1\r\n"
                             "show_always=1\r\n"
                             "cert_update_note=30\r\n"
                             "[Applications]\r\n"
                             "close_webpage_if_removed=1\r\n"
                             "url_to_visit=-\r\n"
                             "[PIN]\r\n"
                             "lang_id=2052\r\n"
                             "note_if_default=1\r\n"
                             "note_not_cancel=1\r\n";
    // The result is 1 to 8, never 0, so a text whose length is a multiple of 8 gets a whole block
    // of padding. A 13-byte text gets 3: two filler bytes and then the count 3.
    const std::size_t pad = 8 - text.size() % 8;
    writeWithOpenssl(text + std::string(pad - 1, '\x7F') + static_cast<char>(pad));

    CLangPack pack;
    CSettingsReader reader(kEditionVoruv);
    // Passing the pack lets read() hand lang_id to the language pack; WinXP is one of the classes
    // on which close_webpage_if_removed is read.
    ASSERT_TRUE(reader.read(&pack, OsClass::WinXP)) << reader.errorText().toStdString();
    DaemonSettings expected;
    expected.execMgrIfDblClick = true;
    // The two non-ASCII bytes of exec_mgr_name come through as single characters, and the spaces
    // around the value are trimmed.
    expected.execMgrName = QString::fromUtf16(u"Café\u0081 Manager.exe");
    expected.showMsg = false;
    expected.showVoruvLogo = true;
    expected.showAlways = true;
    expected.certUpdateNote = 30;
    expected.closeWebpageIfRemoved = true;
    expected.visitUrl = false; // "-" switches the page off although "http" is set
    expected.langId = 2052;
    expected.noteIfDefault = true;
    expected.noteNotCancel = true;
    EXPECT_EQ(reader.settings(), expected);
    EXPECT_EQ(reader.product().version, u"1.0.12.709");
    EXPECT_EQ(reader.product().http, u"https://example.com/token");
    EXPECT_FALSE(reader.settings().silentStart());
    // lang_id above 0 went to the language pack at once.
    EXPECT_TRUE(pack.fileName().endsWith(u"_2052.lng")) << pack.fileName().toStdString();
}

struct BadFile {
    const char* name;
    std::string bytes; // written as they are, or enciphered by openssl when cipher is set
    bool cipher;
    SettingsError error;
};

TEST_F(SettingsTest, UnreadableFilesGiveTheFallback) {
    env.createProductKey();
    // Each case stops at a different check. 0 bytes fails before anything else, and 13 is not a
    // multiple of the 8-byte block. A last plain byte of 0 or 9 is not a padding count from 1 to
    // 8. The last case has valid padding of 2, but the text left, "[PIN" and a line break, has no
    // closing bracket.
    const BadFile cases[] = {
        {"0 bytes", "", false, SettingsError::Empty},
        {"13 bytes", std::string(13, 'x'), false, SettingsError::BadLength},
        {"padding byte 0", std::string("[PIN]\r\n\0", 8), true, SettingsError::BadPadding},
        {"padding byte 9", std::string("[PIN]\r\n\x09", 8), true, SettingsError::BadPadding},
        {"broken header", std::string("[PIN\r\n\x02\x02", 8), true, SettingsError::ParseFailed},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cipher)
            writeWithOpenssl(c.bytes);
        else
            ConfigEnv::writeFile(settingsFile(), c.bytes);
        CLangPack pack;
        CSettingsReader reader(kEditionVoruv);
        EXPECT_FALSE(reader.read(&pack, OsClass::WinXP));
        EXPECT_EQ(reader.error(), c.error) << reader.errorText().toStdString();
        // A failed read changes nothing, so the caller decides whether to fall back.
        EXPECT_EQ(reader.settings(), DaemonSettings::startValues()); // untouched
        reader.applyFallback();
        EXPECT_EQ(reader.settings(), DaemonSettings::fallbackValues());
    }
    // With the file gone, the error is Unreadable rather than Empty. read(nullptr) with no OS
    // class shows that both arguments may be left out.
    std::filesystem::remove(settingsFile());
    CSettingsReader reader(kEditionVoruv);
    EXPECT_FALSE(reader.read(nullptr));
    EXPECT_EQ(reader.error(), SettingsError::Unreadable);
}

TEST_F(SettingsTest, MissingSectionsKeepStartValuesMissingKeysReadOff) {
    env.createProductKey();
    // Only "Others" is there, with one key: its other keys read off/0, the other sections keep
    // their start values.
    writeText(QStringLiteral("[Others]\r\nshow_msg=1\r\n"));
    // The file holds only [Others], so [Applications] and [PIN] keep their start values.
    CSettingsReader reader(kEditionVoruv);
    ASSERT_TRUE(reader.read(nullptr, OsClass::WinXP));
    DaemonSettings expected = DaemonSettings::startValues();
    expected.showMsg = true;
    expected.showVoruvLogo = false; // missing in a present section: off, so a silent start
    expected.certUpdateNote = 0;
    EXPECT_EQ(reader.settings(), expected);
    EXPECT_TRUE(reader.settings().silentStart());

    // A file whose text is empty: every section missing, every start value.
    writeText(QString());
    // An empty text still gets one whole block of padding, so the file is 8 bytes, the smallest a
    // valid file can be.
    EXPECT_EQ(std::filesystem::file_size(settingsFile()), 8u);
    CSettingsReader empty(kEditionVoruv);
    ASSERT_TRUE(empty.read(nullptr, OsClass::WinXP));
    EXPECT_EQ(empty.settings(), DaemonSettings::startValues());

    // Start and fallback values agree on the display switches but differ in visitUrl,
    // closeWebpageIfRemoved and noteIfDefault. Those three are off at start and on after a failed
    // read.
    const DaemonSettings start = DaemonSettings::startValues();
    const DaemonSettings fallback = DaemonSettings::fallbackValues();
    EXPECT_TRUE(start.showVoruvLogo && start.showMsg && !start.showAlways && !start.execMgrIfDblClick);
    EXPECT_TRUE(!start.visitUrl && !start.closeWebpageIfRemoved && !start.noteIfDefault &&
                start.certUpdateNote == -1);
    EXPECT_TRUE(fallback.showVoruvLogo && fallback.showMsg && !fallback.showAlways &&
                !fallback.execMgrIfDblClick);
    EXPECT_TRUE(fallback.visitUrl && fallback.closeWebpageIfRemoved && fallback.noteIfDefault &&
                !fallback.noteNotCancel && fallback.certUpdateNote == -1 && fallback.langId == 0);
}

TEST(SettingsDocument, ValuesOfTheTable) {
    struct Case {
        const char16_t* text;
        bool visitUrl;
        int certUpdateNote;
    };
    // url_to_visit is off for "-" with or without spaces, for an empty value, for the DEFAULT_
    // marker and when the key is missing. cert_update_note takes the leading number (" 14 days"
    // gives 14), gives 0 for non-numeric text and keeps the start value -1 when [Others] is
    // missing.
    const Case cases[] = {
        {u"[Applications]\r\nurl_to_visit=-\r\n[Others]\r\ncert_update_note=abc\r\n", false, 0},
        {u"[Applications]\r\nurl_to_visit= - \r\n[Others]\r\ncert_update_note= 14 days\r\n", false, 14},
        {u"[Applications]\r\nurl_to_visit=\r\n[Others]\r\ncert_update_note=-1\r\n", false, -1},
        {u"[Applications]\r\nurl_to_visit=DEFAULT_F94174A7C1D94A0E9D57739193CF18CC\r\n", false, -1},
        {u"[Applications]\r\nclose_webpage_if_removed=1\r\n", false, -1},
        {u"[Applications]\r\nurl_to_visit=yes\r\n", true, -1},
        {u"[Applications]\r\nurl_to_visit=0\r\n", true, -1}, // any other text switches it on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        CIniFile ini;
        // CIniFile parses the text directly, with no file or cipher in between.
        ASSERT_TRUE(ini.parse(QString::fromUtf16(c.text)));
        const DaemonSettings s = settingsFromDocument(ini, OsClass::WinXP);
        EXPECT_EQ(s.visitUrl, c.visitUrl);
        EXPECT_EQ(s.certUpdateNote, c.certUpdateNote);
    }
}

TEST(SettingsDocument, CloseWebpageIsNotReadFromVistaOn) {
    CIniFile ini;
    ASSERT_TRUE(ini.parse(u"[Applications]\r\nclose_webpage_if_removed=1\r\n"));
    EXPECT_TRUE(settingsFromDocument(ini, OsClass::WinXP).closeWebpageIfRemoved);
    EXPECT_TRUE(settingsFromDocument(ini, OsClass::Win2000).closeWebpageIfRemoved);
    // The same file gives true on Win2000 and XP but false from Vista on, because the key is only
    // read for the older classes.
    EXPECT_FALSE(settingsFromDocument(ini, OsClass::Vista).closeWebpageIfRemoved);
    EXPECT_FALSE(settingsFromDocument(ini, OsClass::Win7AndLater).closeWebpageIfRemoved);
    // This machine's class is Windows 7 and later.
    EXPECT_FALSE(settingsFromDocument(ini, cv5::platform::currentOsClass()).closeWebpageIfRemoved);
}

TEST_F(SettingsTest, RegistryValues) {
    CSettingsReader reader(kEditionVoruv);
    // With no product key in the registry, read fails before any file is looked at.
    EXPECT_FALSE(reader.read(nullptr));
    EXPECT_EQ(reader.error(), SettingsError::NoProductKey);

    env.createProductKey(false);
    EXPECT_FALSE(reader.read(nullptr));
    EXPECT_EQ(reader.error(), SettingsError::NoInstallPath);
    // An empty Path counts as missing, the same as no Path at all.
    env.setString("Path", u"");
    EXPECT_FALSE(reader.read(nullptr));
    EXPECT_EQ(reader.error(), SettingsError::NoInstallPath);

    // 129 characters and the terminator fill the 260-byte buffer; one more is not read.
    const std::u16string fits(129, u'v');
    env.setString("Version", fits);
    env.setString("http", fits + u'w');
    const ProductValues v = readProductValues(kEditionVoruv);
    EXPECT_EQ(v.version, QString::fromStdU16String(fits));
    EXPECT_FALSE(v.http.has_value());
    EXPECT_FALSE(v.languageId.has_value()); // only the earlier edition reads "LanguageId"
    const auto text = readProductString(kEditionVoruv, "Version");
    ASSERT_TRUE(text.has_value());
    // The size reported is the byte count that was read, terminator included.
    EXPECT_EQ(text->size, 260u);
    // A value that is not a string is not read as one.
    env.setValue("Path", cv5::platform::kRegDword, std::string("\x01\x00\x00\x00", 4));
    EXPECT_FALSE(readProductValues(kEditionVoruv).path.has_value());

    env.setString("LanguageId", u"1031");
    // Only kEditionCertmoor reads this value, so the same registry gives the current edition no
    // language id.
    EXPECT_EQ(readProductValues(kEditionCertmoor).languageId, 1031);
}

TEST_F(SettingsTest, KeyFromTheRegistryReplacesTheBuiltInOne) {
    env.createProductKey();
    SettingsKey own{};
    for (std::size_t i = 0; i < own.size(); ++i)
        own[i] = static_cast<std::uint8_t>(0xA0 + i * 7);
    // The text is 18 bytes, 18 % 8 is 2, so there are 6 bytes of padding, each with the value 6.
    writeWithOpenssl(std::string("[PIN]\r\nlang_id=7\r\n") + std::string(6, '\x06'), own);

    CSettingsReader reader(kEditionVoruv);
    EXPECT_FALSE(reader.read(nullptr)); // the built-in key does not open it

    env.setValue("SettingsFileKey", cv5::platform::kRegBinary,
                 std::string(reinterpret_cast<const char*>(own.data()), own.size()));
    // Once SettingsFileKey holds binary data of the key's length, that value is used in place of
    // the built-in key.
    ASSERT_TRUE(reader.read(nullptr)) << reader.errorText().toStdString();
    EXPECT_EQ(reader.settings().langId, 7);

    // A malformed key setting is an error, not a reason to try the built-in key.
    writeText(QStringLiteral("[PIN]\r\n"));
    // Fifteen binary bytes are not the key's length, and a string value is the wrong type; both
    // fail with BadKeySetting. The same reader is reused, so each read() sets its error again.
    for (const auto& [type, bytes] : {std::pair{cv5::platform::kRegBinary, std::string(15, 'k')},
                                      std::pair{cv5::platform::kRegSz, std::string("Brackwold@1998+Q")}}) {
        env.setValue("SettingsFileKey", type, bytes);
        EXPECT_FALSE(reader.read(nullptr));
        EXPECT_EQ(reader.error(), SettingsError::BadKeySetting);
    }
}

TEST_F(SettingsTest, EncipheredTextIsReadByOpensslAndLimitsHold) {
    const QString text = QString::fromUtf16(u"[Others]\r\nexec_mgr_name=Gr\u00FC\u00DFen\r\n"); // 32 bytes
    const SettingsCipherText c = encipherSettings(text, builtinSettingsKey());
    ASSERT_TRUE(c.ok());
    // The 32 bytes are already a multiple of 8, so the padding is a whole block of eight bytes,
    // each with the value 8.
    ASSERT_EQ(c.bytes.size(), 40u); // a whole block of padding after a whole number of blocks
    ConfigEnv::writeFile(settingsFile(), c.bytes);
    const auto plainFile = env.path() / "plain.bin";
    // The openssl program deciphers what encipherSettings wrote, so the two agree on cipher, key
    // and padding; false asks for deciphering.
    ASSERT_EQ(cv5test::opensslDesEde(false, settingsFile(), plainFile, builtinSettingsKey()), 0);
    EXPECT_EQ(ConfigEnv::readFile(plainFile),
              std::string("[Others]\r\nexec_mgr_name=Gr\xFC\xDF\x65n\r\n") + std::string(8, '\x08'));

    // 20,479 bytes of text make a file of 20,480 bytes, the largest there is.
    const QString longest = QStringLiteral("[s]\r\nk=") + QString(20479 - 7, u'x');
    const SettingsCipherText full = encipherSettings(longest, builtinSettingsKey());
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full.bytes.size(), 20480u);
    EXPECT_EQ(decipherSettings(full.bytes, builtinSettingsKey()).text, longest);
    EXPECT_EQ(encipherSettings(longest + u'x', builtinSettingsKey()).error, SettingsError::TextTooLong);

    // Only the first 20,480 bytes of a file are read: what was appended to a full file is not.
    ConfigEnv::writeFile(settingsFile(), full.bytes + std::string(8, '\x01'));
    const SettingsText appended = readSettingsFile(settingsFile(), builtinSettingsKey());
    EXPECT_EQ(appended.error, SettingsError::None) << describe(appended.error).toStdString();
    EXPECT_EQ(appended.text, longest);

    const SettingsCipherText notAnsi =
        encipherSettings(QString::fromUtf16(u"[s]\r\nk=\u4E2D"), builtinSettingsKey());
    // A character outside the ANSI code page cannot be written; the detail names its code point in
    // lower-case hex.
    EXPECT_EQ(notAnsi.error, SettingsError::BadText);
    EXPECT_TRUE(notAnsi.detail.contains(u"U+4e2d")) << notAnsi.detail.toStdString();
}

} // namespace
