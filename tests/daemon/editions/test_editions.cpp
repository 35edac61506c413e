// The two editions of the Certificate Register, CV5_voruv (current) and certmoor (earlier), side by side:
// one row per edition holds what each must do where they differ, and every test runs both rows through
// the same code the programs run.

#include "daemon/config/lang_pack.h"
#include "daemon/config/settings.h"
#include "daemon/config/texts.h"
#include "daemon/popups/window_watcher.h"
#include "platform/instance.h"

#include "config_env.h"
#include "edition_rows.h"
#include "fake_desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace cv5::daemon;
using cv5::platform::OsClass;
using cv5test::ConfigEnv;
using cv5test::EditionRow;
using cv5test::kEditionRows;
using cv5test::name;

namespace {

class Editions : public ::testing::Test {
protected:
    Editions() {
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        std::filesystem::create_directories(env.install() / "lang");
    }
    // A language file whose caption text names the file it came from.
    void writeLanguage(const std::string& file) {
        ConfigEnv::writeFile(env.install() / "lang" / file,
                             "[settings]\r\nCodePage=1031\r\nLanguage=Deutsch\r\n[strings]\r\n11003=" + file +
                                 " - %s\r\n");
    }
    void setProductValue(std::string_view key, std::string_view value, std::u16string_view text) {
        cv5::platform::RegistryKey k;
        ASSERT_EQ(k.create(key), cv5::platform::kErrorSuccess);
        ASSERT_EQ(k.setString(value, text), cv5::platform::kErrorSuccess);
    }

    cv5test::TempDir runtime_{"cv5-editions-run"};
    ConfigEnv env;
};

TEST_F(Editions, ProgramAndInstanceNames) {
    for (const EditionRow& row : kEditionRows) {
        const Edition& e = *row.edition;
        EXPECT_EQ(e.programName, row.program);
        EXPECT_EQ(e.instanceMutexName(), row.mutexName) << name(row);
        EXPECT_EQ(e.instanceMessageName(), row.messageName) << name(row);
        EXPECT_EQ(e.balloonClassName(), row.balloonClass) << name(row);
        EXPECT_EQ(e.wideCharacters, &e == &kEditionVoruv) << name(row);
    }
    // Different identifiers: both editions hold their own single instance at the same time, and each
    // still refuses a second one of itself; their messages are distinct.
    cv5::platform::NamedMutex current(kEditionVoruv.instanceMutexName());
    cv5::platform::NamedMutex earlier(kEditionCertmoor.instanceMutexName());
    EXPECT_TRUE(current.owned());
    EXPECT_TRUE(earlier.owned());
    for (const EditionRow& row : kEditionRows) {
        cv5::platform::NamedMutex second(row.edition->instanceMutexName());
        EXPECT_TRUE(second.alreadyExisted()) << name(row);
    }
    EXPECT_NE(cv5::platform::registerMessage(kEditionVoruv.instanceMessageName()),
              cv5::platform::registerMessage(kEditionCertmoor.instanceMessageName()));
}

TEST_F(Editions, RegistryKeyAndLanguageId) {
    for (const EditionRow& row : kEditionRows) {
        EXPECT_EQ(row.edition->registryKey, row.registryKey) << name(row);
        EXPECT_EQ(row.edition->readsLanguageIdValue, row.readsLanguageId) << name(row);
    }
    // Each edition writes its own spelling; registry names compare without case, so either edition
    // finds the key the other one's installer made.
    for (const EditionRow& writer : kEditionRows) {
        ConfigEnv fresh;
        setProductValue(writer.registryKey, "Path", fresh.install().u16string());
        setProductValue(writer.registryKey, "Version", u"1.0.12.709");
        setProductValue(writer.registryKey, "LanguageId", u"1031");
        for (const EditionRow& reader : kEditionRows) {
            const ProductValues v = readProductValues(*reader.edition);
            EXPECT_TRUE(v.keyOpened) << name(writer) << " -> " << name(reader);
            EXPECT_EQ(v.version.value_or(QString()), QStringLiteral("1.0.12.709"));
            EXPECT_EQ(v.languageId.has_value(), reader.readsLanguageId) << name(reader);
            if (reader.readsLanguageId) {
                EXPECT_EQ(v.languageId.value_or(0), 1031);
            }
        }
    }
}

TEST_F(Editions, LanguageFileNamesAndTheCaption) {
    writeLanguage("cv5voruv_0007.lng");
    writeLanguage("cv5voruv_7.lng");
    setProductValue(kEditionVoruv.registryKey, "Path", env.install().u16string());
    for (const EditionRow& row : kEditionRows) {
        const Edition& e = *row.edition;
        CLangPack pack;
        configureLangPack(pack, e, readProductValues(e));
        pack.setLanguageId(7); // lang_id of the settings file
        const QString caption =
            formatText(pack.text(11003, builtinText(e, 11003)), {toQString(kProductName)});
        EXPECT_TRUE(pack.isLoaded()) << name(row);
        EXPECT_TRUE(pack.fileName().endsWith(QLatin1String(row.langFile7))) << pack.fileName().toStdString();
        EXPECT_EQ(caption, QString::fromLatin1(row.langFile7) + QStringLiteral(" - Corvalin CV5"))
            << name(row);
        EXPECT_EQ(pack.currentId(), 1031);
    }

    // Without lang_id the earlier edition takes "LanguageId" from the registry; the current one the
    // user's language (none set here: 1033, no file), so it shows its built-in caption.
    setProductValue(kEditionVoruv.registryKey, "LanguageId", u"7");
    for (const EditionRow& row : kEditionRows) {
        const Edition& e = *row.edition;
        CLangPack pack;
        configureLangPack(pack, e, readProductValues(e));
        const QString caption =
            formatText(pack.text(11003, builtinText(e, 11003)), {toQString(kProductName)});
        if (row.readsLanguageId) {
            EXPECT_EQ(caption, QStringLiteral("cv5voruv_7.lng - Corvalin CV5"));
        } else {
            EXPECT_EQ(caption, QString::fromUtf16(row.caption));
        }
    }
}

TEST_F(Editions, BuiltInTexts) {
    for (const EditionRow& row : kEditionRows) {
        const Edition& e = *row.edition;
        EXPECT_EQ(formatText(builtinText(e, 11003), {toQString(kProductName)}),
                  QString::fromUtf16(row.caption))
            << name(row);
        EXPECT_EQ(builtinText(e, 10021), QString::fromUtf16(row.pinNotChanged)) << name(row);
        EXPECT_EQ(toQString(e.mainDialogStatic), QString::fromUtf16(row.mainStatic)) << name(row);
        // The texts both editions share keep one wording.
        EXPECT_EQ(builtinText(e, 10000), QStringLiteral("USBKey is inserted!"));
        EXPECT_EQ(builtinText(e, 10020),
                  QStringLiteral(
                      "The user pin has not been changed after initialized.Would you like to change now?"));
    }
}

TEST_F(Editions, WindowWatcherStartRuleAndRules) {
    for (const EditionRow& row : kEditionRows) {
        const Edition& e = *row.edition;
        EXPECT_EQ(windowWatcherStarts(OsClass::Win2000, e), row.watcherOn2000) << name(row);
        EXPECT_EQ(windowWatcherStarts(OsClass::WinXP, e), row.watcherOnXP) << name(row);
        EXPECT_EQ(windowWatcherStarts(OsClass::Vista, e), row.watcherOnVista) << name(row);
        EXPECT_EQ(windowWatcherStarts(OsClass::Win7AndLater, e), row.watcherOn7) << name(row);
        EXPECT_EQ(e.autoPlayRule, row.autoPlay) << name(row);

        // Where a system has them, both editions search for the same pre-Vista texts; only the current
        // one has an AutoPlay text from Vista on.
        cv5test::FakeResources resources;
        resources.dialog("hotplug.dll", 330, u"Safely Remove");
        resources.string("newdev.dll", 2121, u"Found New Hardware");
        resources.dialog("C:\\Windows\\system32\\en-US\\shell32.dll.mui", 1121, u"AutoPlay");
        const SearchTexts w2000 = computeSearchTexts(OsClass::Win2000, e, u"1.0.12.709", resources);
        EXPECT_EQ(w2000.unsafeRemoval, u"Safely Remove");
        EXPECT_EQ(w2000.newHardware, u"Found New Hardware");
        const SearchTexts w7 = computeSearchTexts(OsClass::Win7AndLater, e, u"1.0.12.709", resources);
        EXPECT_EQ(!w7.autoPlay.empty(), row.autoPlay) << name(row);

        // On this platform the watcher, where it starts, finds no texts and ends by itself.
        CWindowWatcher watcher;
        EXPECT_EQ(watcher.start(cv5::platform::currentOsClass(), e, u"1.0.12.709"), row.watcherOn7)
            << name(row);
        SearchTexts texts;
        if (watcher.waitForTexts(&texts)) {
            EXPECT_TRUE(texts.allEmpty());
        }
    }
}

} // namespace
