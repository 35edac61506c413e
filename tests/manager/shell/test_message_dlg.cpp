/*
 * Tests the message dialog and the show helpers against fixed layouts and behaviours. Each test
 * runs with an empty temporary root, so the built-in English texts apply unless the test writes a
 * language file there itself. The dialog takes its kind from g_messageKind and may consume
 * g_lastChanceMark while it is built, so both are set before construction. showInfo, showError and
 * showChoice are exercised in two ways. MessageRecorder records each message and answers queued
 * choices, while whenModalOpens acts on the real modal dialog. In both cases the answer to a
 * choice lands in g_choiceYes.
 */
#include "manager/shell/language.h"
#include "manager/shell/message_dlg.h"
#include "message_test_util.h"
#include "ui/control_id.h"
#include "ui/fonts.h"
#include "ui/modal_recorder.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace cv5::manager;
using namespace cv5::ui;

namespace {

// Expected text whenever the last-chance mark replaces a User PIN error. The passed message is
// dropped entirely, and the tests compare against this whole string.
const QString kLastChance = QStringLiteral(
    "\nWARNING: This is your last chance. Corvalin CV5 will be blocked if invalid User PIN is entered.");

// A text of exactly n characters made of words, as real messages are.
QString textOfLength(int n) {
    QString text;
    // Example for n = 8: two repeats give "token token ", which is cut to "token to".
    while (text.size() < n)
        text += QStringLiteral("token ");
    text.truncate(n);
    // A trailing blank is replaced rather than trimmed so the length stays exactly n. For example,
    // n = 6 turns "token " into "token.". The exact length lets the layout table hit each band
    // edge.
    if (text.endsWith(u' '))
        text[n - 1] = u'.';
    return text;
}

class MessageDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No language file unless a test writes one.
        ASSERT_TRUE(root_.isValid());
        // CV5_ROOT points at the empty temporary directory. The language table is reset afterwards
        // so it does not keep texts from a previous root or test.
        qputenv("CV5_ROOT", root_.path().toUtf8());
        resetLanguageTableForTesting();
        loadManagerFonts();
        // A mark left by an earlier test would replace the text of the next error dialog, so the
        // mark starts at zero.
        g_lastChanceMark = 0;
    }
    // Undoes SetUp in reverse, so later tests see no mark, no cached table and no root override.
    void TearDown() override {
        g_lastChanceMark = 0;
        resetLanguageTableForTesting();
        qunsetenv("CV5_ROOT");
    }
    QTemporaryDir root_;
};

// One row of the layout table: message length, kind, the reference outer size, the x of OK and
// Cancel, and the y shared by both buttons.
struct LayoutCase {
    int length;
    int kind;
    int width, height; // outer size of the reference layout
    int okX, cancelX, buttonsY;
};

// Names a failing row by length and kind only, which is enough to find it in the table.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << "length " << c.length << " kind " << c.kind;
}

class MessageLayout : public MessageDlgTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(MessageLayout, FollowsTextLength) {
    const LayoutCase& c = GetParam();
    g_messageKind = c.kind;
    const QString text = textOfLength(c.length);
    ASSERT_EQ(text.size(), c.length);
    // The kind is set first because the dialog takes it at construction, as the three coexisting
    // dialogs in KindsChooseCaptionButtonsAndTexts show.
    CMessageDlg dlg(text);
    auto* ok = findByControlId(&dlg, CMessageDlg::kOkId);
    auto* cancel = findByControlId(&dlg, CMessageDlg::kCancelId);
    auto* label = qobject_cast<QLabel*>(findByControlId(&dlg, CMessageDlg::kTextId));
    ASSERT_TRUE(ok && cancel && label);
    EXPECT_EQ(label->text(), text);
    // Client size is the reference outer size less the frame.
    EXPECT_EQ(dlg.width(), c.width - 6);
    EXPECT_EQ(dlg.height(), c.height - 28);
    // Buttons are 80 by 22. Choice rows put OK 40 px left of the one-button position for the same
    // band and Cancel 90 px right of OK. For example, 100 characters give OK at 210, while 140
    // characters as a choice give 170 and 260.
    EXPECT_EQ(ok->geometry(), QRect(c.okX, c.buttonsY, 80, 22));
    EXPECT_EQ(cancel->geometry(), QRect(c.cancelX, c.buttonsY, 80, 22));
    // Cancel keeps its place in every kind but is visible only for choices.
    EXPECT_EQ(cancel->isVisibleTo(&dlg), c.kind == kMessageChoice);
    // Never clipped: the text fits its control and the control fits the dialog.
    EXPECT_LE(label->geometry().right(), dlg.width());
    // heightForWidth gives the height the wrapped text needs at the label's width, so a shorter
    // label would cut lines off.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
}

// Rows come in pairs at each band edge: 100/99, 70/69, 50/49 and 31/30 characters. Outer width
// steps through 510, 400, 330 and 320. The button row sits at y 65 from 70 characters up and at 60
// below that. Within the 510 band, 99 or fewer characters move both buttons 10 px right.
INSTANTIATE_TEST_SUITE_P(Table, MessageLayout,
                         ::testing::Values(LayoutCase{100, kMessageInfo, 510, 125, 210, 300, 65},
                                           LayoutCase{140, kMessageChoice, 510, 125, 170, 260, 65},
                                           LayoutCase{99, kMessageInfo, 510, 125, 220, 310, 65},
                                           LayoutCase{70, kMessageChoice, 510, 125, 180, 270, 65},
                                           LayoutCase{69, kMessageError, 400, 125, 150, 240, 60},
                                           LayoutCase{50, kMessageChoice, 400, 125, 110, 200, 60},
                                           LayoutCase{49, kMessageInfo, 330, 125, 125, 215, 60},
                                           LayoutCase{31, kMessageChoice, 330, 125, 85, 175, 60},
                                           LayoutCase{30, kMessageError, 320, 125, 110, 200, 60},
                                           LayoutCase{1, kMessageChoice, 320, 125, 70, 160, 60}));

TEST_F(MessageDlgTest, KindsChooseCaptionButtonsAndTexts) {
    // Control 1022 is the button labelled OK or Yes, and 1023 the one labelled No, hidden unless
    // the kind is a choice. All three dialogs are alive at once with different captions, so each
    // took its kind when it was built.
    g_messageKind = kMessageInfo;
    CMessageDlg info(QStringLiteral("Done."));
    EXPECT_EQ(info.windowTitle(), QStringLiteral("Corvalin CV5 - Information"));
    EXPECT_EQ(qobject_cast<QPushButton*>(findByControlId(&info, 1022))->text(), QStringLiteral("OK"));
    EXPECT_FALSE(findByControlId(&info, 1023)->isVisibleTo(&info));

    g_messageKind = kMessageError;
    CMessageDlg error(QStringLiteral("Failed."));
    EXPECT_EQ(error.windowTitle(), QStringLiteral("Corvalin CV5 - Error"));
    EXPECT_FALSE(findByControlId(&error, 1023)->isVisibleTo(&error));

    g_messageKind = kMessageChoice;
    CMessageDlg choice(QStringLiteral("Delete?"));
    EXPECT_EQ(choice.windowTitle(), QStringLiteral("Corvalin CV5 - Choose"));
    EXPECT_EQ(qobject_cast<QPushButton*>(findByControlId(&choice, 1022))->text(), QStringLiteral("Yes"));
    EXPECT_EQ(qobject_cast<QPushButton*>(findByControlId(&choice, 1023))->text(), QStringLiteral("No"));
    EXPECT_TRUE(findByControlId(&choice, 1023)->isVisibleTo(&choice));
}

// With 600 characters the text wraps over several lines. The dialog must grow so that OK stays
// below the label and inside the client area.
TEST_F(MessageDlgTest, LongTextGrowsInsteadOfClipping) {
    g_messageKind = kMessageError;
    const QString text = textOfLength(600);
    CMessageDlg dlg(text);
    auto* label = qobject_cast<QLabel*>(findByControlId(&dlg, 1069));
    auto* ok = findByControlId(&dlg, 1022);
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_GT(ok->y(), label->geometry().bottom());
    EXPECT_LE(ok->geometry().bottom(), dlg.height());
}

TEST_F(MessageDlgTest, UserPinLastChanceReplacesTextOnce) {
    MessageRecorder recorder;
    // With the mark set, key 5034 shows the warning instead of its text and clears the mark, so
    // the following 5035 error shows its own text. The recorder keeps the key as passed even when
    // the text is replaced.
    g_lastChanceMark = 1;
    showError(5034, QStringLiteral("Invalid User PIN! ..."));
    EXPECT_EQ(g_lastChanceMark.load(), 0);
    showError(5035, QStringLiteral("Invalid User PIN!Please check your input and try again."));
    ASSERT_EQ(recorder.messages().size(), 2u);
    EXPECT_EQ(recorder.messages()[0].key, 5034);
    EXPECT_EQ(recorder.messages()[0].displayedText, kLastChance);
    EXPECT_EQ(recorder.messages()[1].displayedText,
              QStringLiteral("Invalid User PIN!Please check your input and try again."));
}

// Key 8034 with a nonzero mark neither consumes the mark nor changes the text.
TEST_F(MessageDlgTest, SoPinMarkChangesNothing) {
    MessageRecorder recorder;
    g_lastChanceMark = 3;
    showError(8034, QStringLiteral("so text"));
    EXPECT_EQ(g_lastChanceMark.load(), 3);
    EXPECT_EQ(recorder.messages().at(0).displayedText, QStringLiteral("so text"));
}

// A dialog built directly, not through showError, also takes the mark. Whatever text it is given,
// it shows the warning, clears the mark and uses the one-button layout with OK at x 210.
TEST_F(MessageDlgTest, LastChanceDialogShowsWarningFullyWithOneButton) {
    g_lastChanceMark = 1;
    g_messageKind = kMessageError;
    CMessageDlg dlg(QStringLiteral("Invalid User PIN!"));
    auto* label = qobject_cast<QLabel*>(findByControlId(&dlg, 1069));
    EXPECT_EQ(label->text(), kLastChance);
    EXPECT_EQ(dlg.displayedText(), kLastChance);
    EXPECT_EQ(g_lastChanceMark.load(), 0);
    EXPECT_EQ(findByControlId(&dlg, 1022)->x(), 210);
    EXPECT_FALSE(findByControlId(&dlg, 1023)->isVisibleTo(&dlg));
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_LE(label->geometry().right(), dlg.width());
}

// Queued answers are used in order, first true and then false. Once the queue is empty a choice
// answers No, which the third call proves by presetting g_choiceYes to true.
TEST_F(MessageDlgTest, RecorderAnswersChoicesInOrderThenNo) {
    MessageRecorder recorder;
    recorder.answerNextChoice(true);
    recorder.answerNextChoice(false);
    showChoice(3600, QStringLiteral("Delete?"));
    EXPECT_TRUE(g_choiceYes.load());
    showChoice(3600, QStringLiteral("Delete?"));
    EXPECT_FALSE(g_choiceYes.load());
    g_choiceYes = true;
    showChoice(3600, QStringLiteral("Delete?"));
    EXPECT_FALSE(g_choiceYes.load());
    ASSERT_EQ(recorder.messages().size(), 3u);
    EXPECT_EQ(recorder.messages()[2].kind, kMessageChoice);
}

// whenModalOpens runs its callback on the real dialog once it is modal. Clicking 1022 answers Yes
// and Escape answers No. Clicking 1023 answers No even with g_choiceYes preset to true, so every
// answer overwrites the flag.
TEST_F(MessageDlgTest, EscapeAnswersNoEvenAfterYes) {
    g_choiceYes = false;
    whenModalOpens([](QWidget* dlg) {
        QTest::mouseClick(qobject_cast<QPushButton*>(findByControlId(dlg, 1022)), Qt::LeftButton);
    });
    showChoice(3600, QStringLiteral("Delete the object?"));
    EXPECT_TRUE(g_choiceYes.load());

    whenModalOpens([](QWidget* dlg) { QTest::keyClick(dlg, Qt::Key_Escape); });
    showChoice(3600, QStringLiteral("Delete the object?"));
    EXPECT_FALSE(g_choiceYes.load());

    g_choiceYes = true;
    whenModalOpens([](QWidget* dlg) {
        QTest::mouseClick(qobject_cast<QPushButton*>(findByControlId(dlg, 1023)), Qt::LeftButton);
    });
    showChoice(3600, QStringLiteral("Delete the object?"));
    EXPECT_FALSE(g_choiceYes.load());
}

TEST_F(MessageDlgTest, TextsComeFromLanguageFile) {
    // The language file is looked up at this path below CV5_ROOT.
    const QString dir = root_.path() + QStringLiteral("/opt/Quillant/Corvalin_CV5/lang");
    ASSERT_TRUE(QDir().mkpath(dir));
    QFile file(dir + QStringLiteral("/cv5mgr_1033.lng"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\xEF\xBB\xBF"
               "5000=Modul fehlt\n3534=Ja\n3535=Nein\n5039=Letzter Versuch\n");
    file.close();
    // Reset after the file is written so the table is rebuilt from it rather than kept from SetUp.
    resetLanguageTableForTesting();
    {
        MessageRecorder recorder;
        showError(5000, QStringLiteral("Initialize PKCS#11 library failed!"));
        g_lastChanceMark = 1;
        // With the mark set, key 5035 shows the text of entry 5039, so the last-chance warning is
        // itself read from the language file. Entry 5000 likewise replaces the passed English
        // text.
        showError(5035, QStringLiteral("wrong"));
        EXPECT_EQ(recorder.messages().at(0).displayedText, QStringLiteral("Modul fehlt"));
        EXPECT_EQ(recorder.messages().at(1).displayedText, QStringLiteral("Letzter Versuch"));
    }
    g_messageKind = kMessageChoice;
    CMessageDlg choice(QStringLiteral("?"));
    // Entries 3534 and 3535 replace the Yes and No captions.
    EXPECT_EQ(qobject_cast<QPushButton*>(findByControlId(&choice, 1022))->text(), QStringLiteral("Ja"));
    EXPECT_EQ(qobject_cast<QPushButton*>(findByControlId(&choice, 1023))->text(), QStringLiteral("Nein"));
}

TEST_F(MessageDlgTest, MessageLogHookWritesKindsAndKeysOnly) {
    QTemporaryDir dir;
    const QString log = dir.path() + QStringLiteral("/messages.log");
    // CV5_MESSAGE_LOG names a file that gets one line per message, with kind and key separated by
    // a tab. Message texts are never written to it.
    qputenv("CV5_MESSAGE_LOG", log.toUtf8());
    {
        MessageRecorder recorder;
        showInfo(1522, QStringLiteral("User PIN has been saved! "));
        showError(5000, QStringLiteral("Initialize PKCS#11 library failed!"));
        showChoice(3600, QStringLiteral("Delete?"));
    }
    qunsetenv("CV5_MESSAGE_LOG");
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("info\t1522\nerror\t5000\nchoice\t3600\n"));
}

TEST_F(MessageDlgTest, AutoDismissClosesAsNo) {
    // With CV5_AUTO_DISMISS_MS at 0 and no recorder, the dialogs close on their own. The choice
    // ends as No despite the preset Yes, and the error call returns.
    qputenv("CV5_AUTO_DISMISS_MS", "0");
    g_choiceYes = true;
    showChoice(3600, QStringLiteral("Delete?"));
    EXPECT_FALSE(g_choiceYes.load());
    showError(5000, QStringLiteral("Initialize PKCS#11 library failed!"));
    qunsetenv("CV5_AUTO_DISMISS_MS");
}

} // namespace
