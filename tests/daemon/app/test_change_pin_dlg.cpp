/*
 * Tests CChangePinDlg against fake token calls. The fixture installs a message handler that
 * records every message and answers Ok. make() builds the dialog for slot 2 with lambdas that
 * record their arguments and return the rv fields the test set beforehand. The tests cover OK
 * enabling by PIN length, a mismatched confirmation, how each change result turns into a message
 * and a close in both editions, limits read from the token, a missing module, layout fit with long
 * texts, and caret placement on focus. fill() uses the current dialog, so make() must come first.
 */
#include "daemon/app/change_pin_dlg.h"
#include "daemon/app/daemon_message.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace cv5::daemon;

namespace {

// Keeps each message the dialog shows, plus whether its owner was the dialog under test.
struct Shown {
    QString caption;
    QString text;
    MessageKind kind;
    bool ownerIsDialog;
};

// A dialog over a played token: the PIN change answers changeRv, aux entry 2 answers triesRv/tries.
class ChangePinDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        setMessageHandler([this](const DaemonMessage& m) {
            // The `&& m.owner` keeps a null owner from counting as the dialog while dlg is still
            // null.
            shown.push_back({m.caption, m.text, m.kind, m.owner == dlg.get() && m.owner});
            return MessageAnswer::Ok;
        });
    }
    // Removes the handler, so later code cannot call into a destroyed fixture.
    void TearDown() override { setMessageHandler({}); }

    // Each call destroys the previous dialog through the unique_ptr. hasModule false clears
    // hasFunctionList, and an empty text lookup leaves the built-in texts.
    CChangePinDlg& make(const Edition& edition, bool hasModule = true, CChangePinDlg::TextLookup text = {}) {
        PinTokenCalls calls;
        calls.hasFunctionList = hasModule;
        calls.changePin = [this](CK_SLOT_ID slot, std::u16string_view o, std::u16string_view n) {
            ++changeCalls;
            lastSlot = slot;
            lastOld = QString::fromStdU16String(std::u16string(o));
            lastNew = QString::fromStdU16String(std::u16string(n));
            return changeRv;
        };
        // Writes the fixture's tries even when triesRv reports a failure.
        calls.triesLeft = [this](CK_SLOT_ID, int* t) {
            *t = tries;
            return triesRv;
        };
        calls.limits = [this](CK_SLOT_ID, unsigned long* lo, unsigned long* hi) {
            *lo = tokenMin;
            *hi = tokenMax;
            return limitsRv;
        };
        // Slot 2 is fixed here; every result case checks that changePin received it.
        dlg = std::make_unique<CChangePinDlg>(edition, 2, calls, std::move(text));
        return *dlg;
    }

    // setText on all three edits lets the dialog re-evaluate whether OK is enabled.
    void fill(const QString& o, const QString& n, const QString& c) {
        dlg->oldEdit()->setText(o);
        dlg->newEdit()->setText(n);
        dlg->confirmEdit()->setText(c);
    }

    // The defaults are a successful change, 3 tries left and token limits of 6 to 10 characters,
    // each readable.
    CK_RV changeRv = CKR_OK;
    CK_RV triesRv = CKR_OK;
    int tries = 3;
    CK_RV limitsRv = CKR_OK;
    unsigned long tokenMin = 6, tokenMax = 10;
    int changeCalls = 0;
    CK_SLOT_ID lastSlot = 0;
    QString lastOld, lastNew;
    std::vector<Shown> shown;
    std::unique_ptr<CChangePinDlg> dlg;
};

// The voruv edition has fixed limits of 8 to 12. OK is enabled when the old and new PINs are in
// range and the confirmation has the new PIN's length; matching text is checked only on the click.
TEST_F(ChangePinDlgTest, ControlsLimitsAndOkEnabling) {
    make(kEditionVoruv);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Change User PIN"));
    EXPECT_EQ(dlg->limitsLabel()->text(), QStringLiteral("New USBKey PIN(8 to 12 characters):"));
    EXPECT_EQ(dlg->oldEdit()->property("controlId").toInt(), 1015);
    EXPECT_EQ(dlg->newEdit()->property("controlId").toInt(), 1017);
    EXPECT_EQ(dlg->confirmEdit()->property("controlId").toInt(), 1019);
    EXPECT_EQ(dlg->newEdit()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(dlg->okButton()->isEnabled());

    struct Case {
        const char *o, *n, *c;
        bool ok;
    };
    const Case cases[] = {
        {"12345678", "abcdefgh", "abcdefgh", true},
        {"1234567", "abcdefgh", "abcdefgh", false},         // old PIN too short
        {"12345678", "abcdefg", "abcdefg", false},          // new PIN of 7
        {"12345678", "abcdefghijkl", "abcdefghijkl", true}, // 12
        {"12345678", "abcdefgh", "abcdefg", false},         // confirmation of another length
        {"12345678", "abcdefgh", "abcdefgX", true},         // same length: OK checks the text
    };
    for (const Case& c : cases) {
        fill(c.o, c.n, c.c);
        EXPECT_EQ(dlg->okButton()->isEnabled(), c.ok) << c.o << " " << c.n << " " << c.c;
    }
    // 13 characters cannot be typed.
    dlg->newEdit()->clear();
    QTest::keyClicks(dlg->newEdit(), QStringLiteral("abcdefghijklm"));
    EXPECT_EQ(dlg->newEdit()->text(), QStringLiteral("abcdefghijkl"));
}

// A mismatch shows one message and clears only the confirmation. The dialog stays open with result
// 0, and changePin is not called.
TEST_F(ChangePinDlgTest, MismatchClearsTheConfirmationWithoutATokenCall) {
    make(kEditionVoruv);
    fill("12345678", "abcdefgh", "abcdefgX");
    dlg->okButton()->click();
    EXPECT_EQ(changeCalls, 0);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, QStringLiteral("The new and confirm password do not match, please try again."));
    EXPECT_TRUE(dlg->confirmEdit()->text().isEmpty());
    EXPECT_EQ(dlg->result(), 0);
}

// From the table: removed-token codes close with Rejected and keep the old PIN. 0xA0, and 0x05 as
// well, read the tries: 3 or 2 give a dialog-owned Information retry, 1 an unowned Error, 0 a
// blocked close. A failed tries read gives the generic failure and stays open. Every other failure
// clears the old PIN.
TEST_F(ChangePinDlgTest, ResultsOfTheCurrentEdition) {
    static constexpr const char* kRemoved = "The token has been removed.";
    struct Case {
        CK_RV rv;
        CK_RV triesRv;
        int tries;
        const char* text;
        MessageKind kind;
        bool ownerIsDialog;
        int closed; // -1 stays open, else the dialog's result
        bool oldCleared;
    };
    const Case cases[] = {
        {CKR_OK, CKR_OK, 3, "Change USBKey PIN successfully!", MessageKind::Information, false,
         QDialog::Accepted, false},
        // Every answer of a module whose token was pulled: removed, the dialog closes.
        {CKR_DEVICE_REMOVED, CKR_OK, 3, kRemoved, MessageKind::Error, false, QDialog::Rejected, false},
        {CKR_TOKEN_NOT_PRESENT, CKR_OK, 3, kRemoved, MessageKind::Error, false, QDialog::Rejected, false},
        {CKR_TOKEN_NOT_RECOGNIZED, CKR_OK, 3, kRemoved, MessageKind::Error, false, QDialog::Rejected, false},
        {CKR_SESSION_HANDLE_INVALID, CKR_OK, 3, kRemoved, MessageKind::Error, false, QDialog::Rejected,
         false},
        {CKR_SESSION_CLOSED, CKR_OK, 3, kRemoved, MessageKind::Error, false, QDialog::Rejected, false},
        {CKR_SLOT_ID_INVALID, CKR_OK, 3, kRemoved, MessageKind::Error, false, QDialog::Rejected, false},
        // Pulled between the failed login and the tries read.
        {CKR_PIN_INCORRECT, CKR_TOKEN_NOT_PRESENT, 3, kRemoved, MessageKind::Error, false, QDialog::Rejected,
         true},
        {0xA4, CKR_OK, 3, "This token has been blocked! Contact your administrator to unblock it.",
         MessageKind::Error, false, QDialog::Rejected, true},
        {0xA0, CKR_OK, 3, "Invalid Password!\r\nTry again? You now have 3 Chances", MessageKind::Information,
         true, -1, true},
        {0xA0, CKR_OK, 1,
         "Incorrect USBKey PIN.\r\nNow it's the last chance to try.\r\nIf the PIN is still incorrect, the "
         "token will be "
         "locked",
         MessageKind::Error, false, -1, true},
        {0xA0, CKR_OK, 0, "This token has been blocked! Contact your administrator to unblock it.",
         MessageKind::Error, false, QDialog::Rejected, true},
        {0x05, CKR_OK, 2, "Invalid Password!\r\nTry again? You now have 2 Chances", MessageKind::Information,
         true, -1, true},
        {0xA0, 0x30, 3, "Change USBKey PIN failed!", MessageKind::Error, false, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("rv 0x%1 tries %2").arg(c.rv, 0, 16).arg(c.tries).toStdString());
        changeRv = c.rv;
        triesRv = c.triesRv;
        tries = c.tries;
        shown.clear();
        // Each case gets a new dialog and a cleared message list, so a close in one case cannot
        // affect the next.
        make(kEditionVoruv);
        // The dialog is shown so that isVisible afterwards tells whether the result closed it.
        dlg->show();
        fill("12345678", "abcdefgh", "abcdefgh");
        dlg->okButton()->click();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, QString::fromUtf8(c.text));
        EXPECT_EQ(shown[0].caption, QStringLiteral("Change User PIN"));
        EXPECT_EQ(shown[0].kind, c.kind);
        EXPECT_EQ(shown[0].ownerIsDialog, c.ownerIsDialog);
        EXPECT_EQ(dlg->isVisible(), c.closed == -1);
        if (c.closed != -1)
            EXPECT_EQ(dlg->result(), c.closed);
        EXPECT_EQ(dlg->oldEdit()->text().isEmpty(), c.oldCleared);
        // The entered PINs and the slot reach changePin unchanged in every case, the failing ones
        // too.
        EXPECT_EQ(lastSlot, 2u);
        EXPECT_EQ(lastOld, QStringLiteral("12345678"));
        EXPECT_EQ(lastNew, QStringLiteral("abcdefgh"));
    }
}

// The earlier edition uses its own texts and puts "Error" as the caption of every failure. A wrong
// PIN with 0 tries, 0xA4 and 0x32 close the dialog. 0x05 shows its code as eight hex digits and
// leaves the dialog open.
TEST_F(ChangePinDlgTest, ResultsOfTheEarlierEdition) {
    struct Case {
        CK_RV rv;
        int tries;
        const char* text;
        const char* caption;
        int closed;
    };
    const Case cases[] = {
        {CKR_OK, 3, "Change user PIN successfully!", "Change User PIN", QDialog::Accepted},
        {0xA0, 3, "Wrong PIN, please try again.", "Error", -1},
        {0xA0, 1,
         "Wrong PIN, please try again. \n\nWarning: It is the LAST PIN attempt! If the PIN is still wrong, "
         "the token "
         "will be blocked!",
         "Error", -1},
        {0xA0, 0, "The token is blocked, please contact the administrator!", "Error", QDialog::Rejected},
        {0xA4, 3, "The token is blocked, please contact the administrator!", "Error", QDialog::Rejected},
        {0x32, 3, "The token has been removed.", "Error", QDialog::Rejected},
        // Only a wrong PIN asks for the tries; anything else names its code.
        {0x05, 3, "Change user PIN failed! [0x00000005]", "Error", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("rv 0x%1 tries %2").arg(c.rv, 0, 16).arg(c.tries).toStdString());
        changeRv = c.rv;
        tries = c.tries;
        shown.clear();
        make(kEditionCertmoor);
        dlg->show();
        // Six-character PINs pass here because this edition takes the token's limits of 6 to 10.
        fill("123456", "abcdef", "abcdef");
        dlg->okButton()->click();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, QString::fromUtf8(c.text));
        EXPECT_EQ(shown[0].caption, QString::fromUtf8(c.caption));
        EXPECT_EQ(dlg->isVisible(), c.closed == -1);
    }
}

// The control ids differ from the other edition. The label is built from tokenMin and tokenMax, so
// 6 and 10 give "New PIN(6 to 10 characters):".
TEST_F(ChangePinDlgTest, EarlierEditionTakesTheLimitsFromTheToken) {
    make(kEditionCertmoor);
    EXPECT_EQ(dlg->oldEdit()->property("controlId").toInt(), 1025);
    EXPECT_EQ(dlg->newEdit()->property("controlId").toInt(), 1026);
    EXPECT_EQ(dlg->confirmEdit()->property("controlId").toInt(), 1027);
    EXPECT_EQ(dlg->limitsLabel()->text(), QStringLiteral("New PIN(6 to 10 characters):"));
    fill("123456", "abcdef", "abcdef");
    EXPECT_TRUE(dlg->okButton()->isEnabled());
    // Unreadable token information: the fixed limits.
    limitsRv = 0x30;
    make(kEditionCertmoor);
    EXPECT_EQ(dlg->limitsLabel()->text(), QStringLiteral("New PIN(8 to 12 characters):"));
}

TEST_F(ChangePinDlgTest, WithoutModuleTheDialogEndsWithCancel) {
    make(kEditionVoruv, false);
    // exec() must return by itself here; otherwise the test would block in the modal loop.
    EXPECT_EQ(dlg->exec(), QDialog::Rejected);
    EXPECT_EQ(changeCalls, 0);
}

// Nothing of the dialog is cut off, in either edition, with the built-in texts and with a much longer
// translated limits text: every label and button is as wide as its text and inside the dialog.
TEST_F(ChangePinDlgTest, NothingIsCutOffAndScreenshots) {
    const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        QDir().mkpath(dir);
    // The limits text (1016) is the one the dialog formats itself.
    const CChangePinDlg::TextLookup longTexts = [](int, const QString& fallback) {
        return fallback + QStringLiteral(" (eine deutlich l\u00e4ngere \u00dcbersetzung)");
    };
    // Four runs: each edition with the built-in texts and with the long texts.
    for (const Edition* e : {&kEditionVoruv, &kEditionCertmoor}) {
        for (const bool translated : {false, true}) {
            const QString program = QString::fromUtf8(e->programName.data(), e->programName.size());
            SCOPED_TRACE((program + (translated ? QStringLiteral(" translated") : QString())).toStdString());
            make(*e, true, translated ? longTexts : CChangePinDlg::TextLookup{});
            dlg->show();
            fill("12345678", "abcdefgh", "abcdefgh");
            // Waiting for exposure and 50 ms more lets the layout settle before geometries are
            // compared.
            ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
            QTest::qWait(50);
            const QRect inside = dlg->rect();
            for (QLabel* l : dlg->findChildren<QLabel*>()) {
                // A label narrower than its text's advance would clip the text.
                EXPECT_GE(l->contentsRect().width(), l->fontMetrics().horizontalAdvance(l->text()))
                    << l->text().toStdString();
                EXPECT_TRUE(inside.contains(l->geometry())) << l->text().toStdString();
            }
            for (QPushButton* b : dlg->findChildren<QPushButton*>()) {
                EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
                EXPECT_TRUE(inside.contains(b->geometry())) << b->text().toStdString();
            }
            for (QLineEdit* edit : {dlg->oldEdit(), dlg->newEdit(), dlg->confirmEdit()})
                EXPECT_TRUE(inside.contains(edit->geometry()));
            // The name ends in _long for the translated run, for example
            // daemon_change_pin_<program>_long.png.
            if (!dir.isEmpty())
                dlg->grab().save(dir + QStringLiteral("/daemon_change_pin_%1%2.png")
                                           .arg(program, translated ? QStringLiteral("_long") : QString()));
        }
    }
}

// Focus on an edit puts the caret at the end of its text, without a selection (also after Tab, which
// would select all).
TEST_F(ChangePinDlgTest, TheCaretGoesToTheEndOnFocus) {
    make(kEditionVoruv);
    dlg->show();
    // The window must be active, or the focus changes below would not produce focus-in events.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    fill("12345678", "abcdefgh", "");
    for (QLineEdit* edit : {dlg->oldEdit(), dlg->newEdit()}) {
        // Moving focus away first makes the following setFocus a real focus-in on the edit. The
        // confirmation is empty, so only the other two edits are tried.
        dlg->confirmEdit()->setFocus(Qt::OtherFocusReason);
        edit->setCursorPosition(0);
        edit->setFocus(Qt::TabFocusReason);
        // The check waits up to 2 s, because the caret may be placed after the focus event itself
        // has been handled.
        EXPECT_TRUE(QTest::qWaitFor(
            [edit] { return edit->cursorPosition() == edit->text().size() && !edit->hasSelectedText(); },
            2000))
            << "caret at " << edit->cursorPosition() << (edit->hasSelectedText() ? ", text selected" : "");
    }
}

} // namespace
