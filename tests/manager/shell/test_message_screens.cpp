// Renders each kind of message to PNG for the documentation (when CV5_SCREENSHOT_DIR is set).
#include "manager/shell/language.h"
#include "manager/shell/message_dlg.h"
#include "ui/fonts.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace cv5::manager;
using namespace cv5::ui;

namespace {

// One screenshot: output file name, message kind, the value put into g_lastChanceMark, and the
// UTF-16 text passed to the dialog.
struct Screen {
    const char* file;
    int kind;
    int lastChance;
    const char16_t* text;
};

void PrintTo(const Screen& s, std::ostream* os) {
    *os << s.file;
}

class MessageScreens : public ::testing::TestWithParam<Screen> {};

TEST_P(MessageScreens, Render) {
    // Without this variable every row is skipped, so normal test runs write no files.
    const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "CV5_SCREENSHOT_DIR not set";
    // The English texts, whatever language file the machine has.
    QTemporaryDir root;
    qputenv("CV5_ROOT", root.path().toUtf8());
    resetLanguageTableForTesting();
    loadManagerFonts();
    const Screen& s = GetParam();
    g_messageKind = s.kind;
    g_lastChanceMark = s.lastChance;
    // For the last-chance row the mark is 1, so the dialog shows the warning instead of "Invalid
    // User PIN!".
    CMessageDlg dlg(QString::fromUtf16(s.text));
    QDir().mkpath(dir);
    // The widget is rendered into a pixmap and saved under the row's file name. QPixmap::save
    // takes the format from the .png suffix.
    EXPECT_TRUE(dlg.grab().save(dir + QStringLiteral("/") + QLatin1String(s.file)));
    // The mark needs no reset here: a row with mark 1 clears it when its dialog is built.
    resetLanguageTableForTesting();
    qunsetenv("CV5_ROOT");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MessageScreens,
    ::testing::Values(
        Screen{"message_info.png", kMessageInfo, 0, u"Initialize token successfully."},
        Screen{
            "message_error.png", kMessageError, 0,
            u"Invalid User PIN! Please check your input and try again.\r\nWARNING: This is your last chance! "
            u"Token will be blocked if invalid User PIN enter!"},
        Screen{"message_choice.png", kMessageChoice, 0,
               u"Do you really want to delete the selected certificate from the token?"},
        Screen{"message_last_chance.png", kMessageError, 1, u"Invalid User PIN!"},
        Screen{"message_short_error.png", kMessageError, 0, u"Change user PIN failed"}),
    [](const auto& info) {
        // Test names are the file name up to the first dot, for example message_last_chance.
        return std::string(QString::fromLatin1(info.param.file).section(u'.', 0, 0).toStdString());
    });

} // namespace
