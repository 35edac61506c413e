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
            shown.push_back({m.caption, m.text, m.kind, m.owner == dlg.get() && m.owner});
            return MessageAnswer::Ok;
        });
    }
    void TearDown() override { setMessageHandler({}); }

    CChangePinDlg& make(const Edition& edition, bool hasModule = true) {
        PinTokenCalls calls;
        calls.hasFunctionList = hasModule;
        calls.changePin = [this](CK_SLOT_ID slot, std::u16string_view o, std::u16string_view n) {
            ++changeCalls;
            lastSlot = slot;
            lastOld = QString::fromStdU16String(std::u16string(o));
            lastNew = QString::fromStdU16String(std::u16string(n));
            return changeRv;
        };
        calls.triesLeft = [this](CK_SLOT_ID, int* t) {
            *t = tries;
            return triesRv;
        };
        calls.limits = [this](CK_SLOT_ID, unsigned long* lo, unsigned long* hi) {
            *lo = tokenMin;
            *hi = tokenMax;
            return limitsRv;
        };
        dlg = std::make_unique<CChangePinDlg>(edition, 2, calls);
        return *dlg;
    }

    void fill(const QString& o, const QString& n, const QString& c) {
        dlg->oldEdit()->setText(o);
        dlg->newEdit()->setText(n);
        dlg->confirmEdit()->setText(c);
    }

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

TEST_F(ChangePinDlgTest, ResultsOfTheCurrentEdition) {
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
        {0x32, CKR_OK, 3, "The token has been removed.", MessageKind::Error, false, QDialog::Rejected, false},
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
        make(kEditionVoruv);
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
        EXPECT_EQ(lastSlot, 2u);
        EXPECT_EQ(lastOld, QStringLiteral("12345678"));
        EXPECT_EQ(lastNew, QStringLiteral("abcdefgh"));
    }
}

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
        fill("123456", "abcdef", "abcdef");
        dlg->okButton()->click();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, QString::fromUtf8(c.text));
        EXPECT_EQ(shown[0].caption, QString::fromUtf8(c.caption));
        EXPECT_EQ(dlg->isVisible(), c.closed == -1);
    }
}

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
    EXPECT_EQ(dlg->exec(), QDialog::Rejected);
    EXPECT_EQ(changeCalls, 0);
}

TEST_F(ChangePinDlgTest, Screenshots) {
    const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "CV5_SCREENSHOT_DIR not set";
    QDir().mkpath(dir);
    for (const Edition* e : {&kEditionVoruv, &kEditionCertmoor}) {
        make(*e);
        dlg->show();
        fill("12345678", "abcdefgh", "abcdefgh");
        QTest::qWait(50);
        dlg->grab().save(dir + QStringLiteral("/daemon_change_pin_%1.png")
                                   .arg(QString::fromUtf8(e->programName.data(), e->programName.size())));
    }
}

} // namespace
