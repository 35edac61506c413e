// The two editions in the daemon program itself: its change-PIN dialog, what follows that dialog on
// insertion, and how a failed module load ends the daemon. Rows from edition_rows.h.

#include "daemon/app/change_pin_dlg.h"
#include "daemon/app/daemon_dlg.h"
#include "daemon/app/daemon_message.h"
#include "daemon/app/token_events.h"
#include "daemon/app/tray.h"
#include "daemon/monitor/token_watcher.h"
#include "platform/instance.h"

#include "edition_rows.h"
#include "qt_wait.h"
#include "scoped_locations.h"
#include "vtoken_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>

using namespace cv5::daemon;
using cv5test::EditionRow;
using cv5test::kEditionRows;
using cv5test::name;
namespace fs = std::filesystem;

namespace {

// One message the daemon put up, copied out of the DaemonMessage so a test can check key, caption
// and text after the dialog or monitor has acted.
struct Shown {
    int key;
    QString caption;
    QString text;
};

// Builds each edition's change-PIN dialog over faked token calls: tries left is always 3 and the
// PIN limits are 6 and 10. The test checks the dialog's title, font, control ids and limits text,
// then which message each failing change produces.
TEST(EditionsApp, ChangePinDialog) {
    for (const EditionRow& row : kEditionRows) {
        SCOPED_TRACE(name(row));
        std::vector<Shown> shown;
        setMessageHandler([&](const DaemonMessage& m) {
            shown.push_back({m.key, m.caption, m.text});
            return MessageAnswer::Ok;
        });
        // Captured by reference, so the value set before each click is the one changePin returns,
        // even though the dialog was built earlier.
        CK_RV changeRv = 0;
        PinTokenCalls calls;
        calls.hasFunctionList = true;
        calls.changePin = [&](CK_SLOT_ID, std::u16string_view, std::u16string_view) { return changeRv; };
        calls.triesLeft = [](CK_SLOT_ID, int* t) {
            *t = 3;
            return CK_RV(0);
        };
        // The row's limitsText is what the dialog must show for these limits of 6 and 10.
        calls.limits = [](CK_SLOT_ID, unsigned long* lo, unsigned long* hi) {
            *lo = 6;
            *hi = 10;
            return CK_RV(0);
        };

        // The same failures give each edition's own wording.
        for (const auto& [rv, text, caption] :
             {std::tuple{CK_RV(0xA0), row.wrongPinText, row.wrongPinCaption},
              std::tuple{CK_RV(0x05), row.failureText, row.wrongPinCaption}}) {
            // A fresh dialog for each return code, so one case's entered text or state cannot
            // carry into the next.
            CChangePinDlg dlg(*row.edition, 1, calls);
            EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Change User PIN"));
            EXPECT_EQ(dlg.font().family(), QString::fromUtf8(row.pinFont));
            EXPECT_EQ(dlg.oldEdit()->property("controlId").toInt(), row.oldEditId);
            EXPECT_EQ(dlg.newEdit()->property("controlId").toInt(), row.newEditId);
            EXPECT_EQ(dlg.confirmEdit()->property("controlId").toInt(), row.confirmEditId);
            EXPECT_EQ(dlg.limitsLabel()->text(), QString::fromUtf8(row.limitsText));
            // Set just before the click; the changePin lambda reads it at that moment.
            changeRv = rv;
            // Cleared so the size check counts only messages caused by this click.
            shown.clear();
            dlg.show();
            // All three entries are 8 characters, inside the 6..10 limits, and new matches
            // confirm, so the one expected message is the one for the return code of the change.
            dlg.oldEdit()->setText(QStringLiteral("12345678"));
            dlg.newEdit()->setText(QStringLiteral("abcdefgh"));
            dlg.confirmEdit()->setText(QStringLiteral("abcdefgh"));
            dlg.okButton()->click();
            // ASSERT_EQ returns from the whole test body, so a wrong count ends the remaining rows
            // as well.
            ASSERT_EQ(shown.size(), 1u);
            // The return code is printed in hex on failure to tell the two cases apart.
            EXPECT_EQ(shown[0].text, QString::fromUtf8(text)) << std::hex << rv;
            EXPECT_EQ(shown[0].caption, QString::fromUtf8(caption)) << std::hex << rv;
            EXPECT_TRUE(dlg.isVisible()); // both stay for another try
        }
        setMessageHandler({});
    }
}

// The daemon's window and monitor on the virtual token, each edition in turn.
class EditionsDaemon : public cv5test::VTokenFixture {
protected:
    // Points the locations at the fixture's temp dir and prepares two slots with the fixture's run
    // command. Every message is recorded in shown and answered with Yes.
    void SetUp() override {
        VTokenFixture::SetUp();
        locations_.emplace(tempDir().path());
        ASSERT_EQ(run({"init-dir", "--slots", "2"}).exitCode, 0);
        setMessageHandler([this](const DaemonMessage& m) {
            shown.push_back({m.key, m.caption, m.text});
            return MessageAnswer::Yes;
        });
    }
    // The dialog, built from hooks wired to the monitor, is destroyed before the monitor. The
    // handler, which captures this, is removed before the locations and the base fixture go.
    void TearDown() override {
        dlg.reset();
        monitor.reset();
        setMessageHandler({});
        locations_.reset();
        VTokenFixture::TearDown();
    }

    // The window with its monitor; the PIN dialog and the manager start are recorded, the way the
    // daemon ends after a failed start is the edition's own.
    void start(const Edition& edition, const std::string& module) {
        // The monitor has an empty TextLookup and is told which module to load before the dialog
        // starts it.
        monitor = std::make_shared<CDaemonMonitor>(edition, CDaemonMonitor::TextLookup{});
        monitor->watcher().setModuleName(module);
        // Instead of opening a real dialog, records the slot, e.g. "pin dialog 1", in steps.
        monitor->showPinDialog = [this](CK_SLOT_ID slot) {
            steps << QStringLiteral("pin dialog %1").arg(slot);
        };
        DaemonHooks hooks;
        // Starts from the default settings and turns on the manager start. With installPath
        // "/opt/cv5", a start is recorded as "start /opt/cv5/CV5_Manager".
        hooks.readSettings = [](DaemonSettings& s) {
            s = DaemonSettings::startValues();
            s.noteIfDefault = true;
            s.execMgrIfDblClick = true;
            s.execMgrName = QStringLiteral("CV5_Manager");
            return true;
        };
        hooks.installPath = [] { return QStringLiteral("/opt/cv5"); };
        // Records the program path and reports success without launching anything.
        hooks.startProgram = [this](const QString& p) {
            steps << QStringLiteral("start ") + p;
            return true;
        };
        // Wires the hooks to the monitor before the dialog is constructed from them.
        connectMonitorHooks(hooks, monitor);
        dlg = std::make_unique<CCertDaemonDlg>(edition, hooks, nullptr, 0);
        // In this void helper a failed ASSERT returns only from start(); the calling test keeps
        // running.
        ASSERT_TRUE(dlg->initialise());
    }
    // Clears everything between rows, so each edition's checks see only its own messages and
    // steps.
    void stop() {
        dlg.reset();
        monitor.reset();
        shown.clear();
        steps.clear();
    }

    // Optional so it can be made in SetUp, once the temp dir exists, and dropped in TearDown
    // before the base fixture.
    std::optional<cv5test::ScopedLocations> locations_;
    std::shared_ptr<CDaemonMonitor> monitor;
    std::unique_ptr<CCertDaemonDlg> dlg;
    std::vector<Shown> shown;
    QStringList steps;
};

// For each edition: start the daemon on the virtual token, wait until it monitors, then insert a
// token whose user PIN is still the initial one. The test then checks the first message and the
// steps that follow, namely the PIN dialog and, for some editions, the manager start.
TEST_F(EditionsDaemon, WhatFollowsTheChangePinDialog) {
    for (const EditionRow& row : kEditionRows) {
        SCOPED_TRACE(name(row));
        start(*row.edition, modulePath());
        ASSERT_TRUE(waitUntil([this] { return monitor->watcher().isMonitoring(); }, 10000));
        ASSERT_EQ(run({"create", "--serial", "P" + name(row), "--slot", "1", "--user-pin-initial"},
                      {{"CV5TOKEN_USER_PIN", "12345678"}, {"CV5TOKEN_SO_PIN", "87654321"}})
                      .exitCode,
                  0);
        // Waits for the first recorded step, up to 10 s.
        ASSERT_TRUE(waitUntil([this] { return !steps.isEmpty(); }, 10000));
        // The predicate is never true, so this only runs the event loop for 200 ms. A manager
        // start that follows the PIN dialog therefore has time to be recorded before steps is
        // compared.
        waitUntil([] { return false; }, 200);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front().key, 10021);
        EXPECT_EQ(shown.front().text, QString::fromUtf16(row.pinNotChanged));
        EXPECT_EQ(shown.front().caption, QString::fromUtf16(row.caption));
        QStringList expected{QStringLiteral("pin dialog 1")};
        // The manager start is expected only for editions whose row sets managerAfterPinDialog.
        if (row.managerAfterPinDialog)
            expected << QStringLiteral("start /opt/cv5/CV5_Manager");
        EXPECT_EQ(steps, expected);
        ASSERT_EQ(run({"delete", "--serial", "P" + name(row)}).exitCode, 0);
        stop();
    }
}

// Loads a module path that does not exist and checks the message key, the caption, and how the
// daemon ends: a broadcast with wParam 1 or its own window shutting down, depending on the row.
TEST_F(EditionsDaemon, AFailedLoadEndsTheDaemonTheEditionsWay) {
    for (const EditionRow& row : kEditionRows) {
        SCOPED_TRACE(name(row));
        // Listens where a running instance of this edition would.
        cv5::platform::InstanceReceiver receiver(row.edition->instanceMessageName());
        // The receiver exists before start(), so a broadcast sent right after the failed load is
        // not missed.
        ASSERT_TRUE(receiver.isValid());
        start(*row.edition, "/nonexistent/libcv5csp11.so");
        // Waits up to 5 s for the failure message.
        ASSERT_TRUE(waitUntil([this] { return !shown.empty(); }, 5000));
        EXPECT_EQ(shown.front().key, 11001);
        EXPECT_EQ(shown.front().caption, QString::fromUtf16(row.caption));

        cv5::platform::InstanceMessage m;
        // Waits 3 s where a broadcast is expected; 300 ms is enough to treat silence as no
        // broadcast.
        const bool broadcast =
            receiver.waitMessage(m, std::chrono::milliseconds(row.failedLoadBroadcasts ? 3000 : 300));
        EXPECT_EQ(broadcast, row.failedLoadBroadcasts);
        if (broadcast) {
            EXPECT_EQ(m.wParam, 1u);
        }
        // The earlier edition ends its own window instead; the current one waits for the quit message,
        // which its application turns into the same shutdown.
        EXPECT_EQ(dlg->isShutDown(), !row.failedLoadBroadcasts);
        // Resets the window and monitor before the next edition's receiver is created.
        stop();
    }
}

} // namespace
