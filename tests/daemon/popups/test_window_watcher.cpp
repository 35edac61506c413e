/*
 * Tests the pop-up watcher: when it starts for each system class and edition, one scan pass over a
 * scripted desktop, and the watcher thread end to end. Fake windows and resources stand in for the
 * desktop, and drive letters are mapped to temporary folders holding autorun.inf files, so each
 * rule can be shown taking only its own windows. A pass gets search texts and a pause callback.
 * The thread computes the texts first, hands them out through waitForTexts, then repeats passes
 * until stopped, or ends at once when every text is empty.
 */
#include "daemon/popups/window_watcher.h"

#include "fake_desktop.h"
#include "platform/drives.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace cv5::daemon;
using cv5::platform::OsClass;
using cv5test::FakeResources;
using cv5test::FakeWindows;
using cv5test::Posted;
using cv5test::WindowId;

namespace {

// Writes a description for the token's product with the given OEM id and version, creating the
// folder first.
void writeAutorun(const std::filesystem::path& root, const std::string& oem, const std::string& version) {
    std::filesystem::create_directories(root);
    std::ofstream(root / "autorun.inf", std::ios::binary | std::ios::trunc)
        << "[autorun]\r\nProduct=Corvalin CV5\r\nOEMID=" << oem << "\r\nVersion=" << version << "\r\n";
}

// The current edition starts the watcher on every system; the earlier edition starts it only
// before Vista.
TEST(PopupStartRule, ByEditionAndSystem) {
    struct Case {
        OsClass os;
        bool current;
        bool earlier;
    };
    const Case cases[] = {
        {OsClass::Win98, true, true},   {OsClass::Win2000, true, true}, {OsClass::WinXP, true, true},
        {OsClass::Win2003, true, true}, {OsClass::Vista, true, false},  {OsClass::Win7AndLater, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowWatcherStarts(c.os, kEditionVoruv), c.current) << static_cast<int>(c.os);
        EXPECT_EQ(windowWatcherStarts(c.os, kEditionCertmoor), c.earlier) << static_cast<int>(c.os);
    }
}

// One desktop with every kind of window; each rule takes only its own.
class PopupScan : public ::testing::Test {
protected:
    void SetUp() override {
        cv5::platform::setDriveRoot(u'E', dir_.path() / "e");
        cv5::platform::setDriveRoot(u'F', dir_.path() / "f");
        cv5::platform::setDriveRoot(u'G', dir_.path() / "g");
        writeAutorun(dir_.path() / "e", "00510000", "1.0.12.709"); // the token's drive
        writeAutorun(dir_.path() / "f", "00510000", "1.0.13.0");   // a newer token
        writeAutorun(dir_.path() / "g", "00770000", "1.0.12.709"); // another vendor's drive
    }
    void TearDown() override { cv5::platform::clearDriveRoots(); }

    // The drive text sits in child control 1001, where the AutoPlay rule looks for the drive
    // letter.
    WindowId autoPlayWindow(const std::u16string& caption, const std::u16string& driveText) {
        const WindowId w = windows_.add(caption);
        windows_.addChild(w, 1001, driveText);
        return w;
    }

    cv5test::TempDir dir_{"cv5-popups-scan"};
    FakeWindows windows_;
    // The AutoPlay pattern carries the same OEM id and version as drive E's description.
    const SearchTexts texts_{u"Safely Remove", u"Found New Hardware",
                             u"Corvalin CV5|00510000|1.0.12.709|AutoPlay|"};
};

// Windows are taken in the order added, with at most one post each. A caption holding the
// unsafe-removal text is closed, and the wizard gets a Command with id 7 and its control -1 child.
// A window with an empty caption is not taken, although its child carries the wizard text. An
// AutoPlay window is closed only when its caption is the pattern's, control 1001 names a mapped
// drive and that drive's description matches.
TEST_F(PopupScan, EachRuleInItsOrder) {
    const WindowId unsafe = windows_.add(u"Unsafe Removal of Device - Safely Remove Hardware");
    const WindowId wizard = windows_.add(u"Found New Hardware Wizard");
    const WindowId wizardText = windows_.addChild(wizard, -1, u"Welcome to the Found New Hardware Wizard");
    const WindowId both = windows_.add(u"Safely Remove it");
    windows_.addChild(both, -1, u"Found New Hardware");
    const WindowId noCaption = windows_.add(u"");
    windows_.addChild(noCaption, -1, u"Found New Hardware");
    windows_.add(u"Editor - notes.txt");
    const WindowId token = autoPlayWindow(u"AutoPlay", u"CD Drive (E:) Corvalin CV5");
    autoPlayWindow(u"AutoPlay", u"CD Drive (F:) Corvalin CV5"); // newer version: stays
    autoPlayWindow(u"AutoPlay", u"CD Drive (G:) Other");        // other OEMID: stays
    autoPlayWindow(u"AutoPlay", u"CD Drive (H:) Corvalin CV5"); // no such drive: stays
    autoPlayWindow(u"Explorer", u"CD Drive (E:) Corvalin CV5"); // not an AutoPlay caption
    windows_.add(u"AutoPlay");                                  // no drive control
    autoPlayWindow(u"AutoPlay", u"");                           // empty drive control

    int pauses = 0;
    // Only the closed AutoPlay window is followed by a pause, asked for with 500 ms; returning
    // true lets the pass go on.
    scanWindows(windows_, texts_, [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, std::chrono::milliseconds(500));
        ++pauses;
        return true;
    });
    const std::vector<Posted> expected = {
        {Posted::Close, unsafe},
        {Posted::Command, wizard, 7, wizardText},
        {Posted::Close, both}, // the unsafe-removal rule comes first
        {Posted::Close, token},
    };
    EXPECT_EQ(windows_.posted(), expected);
    EXPECT_EQ(pauses, 1);
}

TEST_F(PopupScan, EmptyRulesTakeNothing) {
    windows_.add(u"Safely Remove");
    const WindowId wizard = windows_.add(u"Found New Hardware Wizard");
    windows_.addChild(wizard, -1, u"Found New Hardware");
    autoPlayWindow(u"AutoPlay", u"CD Drive (E:)");
    // Empty texts switch all three rules off, so no pause is ever requested from the empty
    // callback.
    scanWindows(windows_, SearchTexts{}, {});
    EXPECT_TRUE(windows_.posted().empty());

    // An AutoPlay text that is not a pattern of four parts switches only that rule off.
    scanWindows(windows_, SearchTexts{u"", u"", u"AutoPlay"}, {});
    EXPECT_TRUE(windows_.posted().empty());
}

TEST_F(PopupScan, AStopDuringThePauseEndsThePass) {
    const WindowId first = autoPlayWindow(u"AutoPlay", u"(E:)");
    autoPlayWindow(u"AutoPlay", u"(e:)");
    // Returning false from the pause ends the pass, so the second window, whose lower-case (e:)
    // names the same drive, is never closed.
    scanWindows(windows_, texts_, [](std::chrono::milliseconds) { return false; });
    EXPECT_EQ(windows_.posted(), (std::vector<Posted>{{Posted::Close, first}}));
}

// Polls up to 300 times, 10 ms apart (about 3 s), and checks once more at the end.
template <typename F> bool eventually(F done) {
    for (int i = 0; i < 300 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST(PopupWatcherThread, ClosesTheTokensAutoPlayWindowUntilStopped) {
    cv5test::TempDir dir("cv5-popups-thread");
    writeAutorun(dir.path() / "e", "00510000", "1.0.12.709");
    cv5::platform::setDriveRoot(u'E', dir.path() / "e");

    FakeResources resources;
    resources.dialog("C:\\Windows\\system32\\en-US\\shell32.dll.mui", 1121, u"AutoPlay");
    FakeWindows windows;
    const WindowId autoPlay = windows.add(u"AutoPlay");
    windows.addChild(autoPlay, 1001, u"DVD RW Drive (E:) CV5");
    {
        // The watcher ends at the close of this block, so posted() below is read with no thread
        // running.
        CWindowWatcher watcher(windows, resources);
        ASSERT_TRUE(watcher.start(OsClass::Win7AndLater, kEditionVoruv, u"1.0.12.709"));
        EXPECT_FALSE(watcher.start(OsClass::Win7AndLater, kEditionVoruv, u"1.0.12.709")); // once
        SearchTexts texts;
        // waitForTexts gives the texts the thread computed from the fake resources; the pattern is
        // built from the version passed to start.
        ASSERT_TRUE(watcher.waitForTexts(&texts));
        EXPECT_EQ(texts.autoPlay, u"Corvalin CV5|00510000|1.0.12.709|AutoPlay|");
        EXPECT_TRUE(eventually([&] { return !windows.posted().empty(); }));
        EXPECT_TRUE(watcher.isRunning());
        // The window is still listed (the fake does not take it down): it is closed again every pass.
        EXPECT_TRUE(eventually([&] { return watcher.passes() >= 2; }));
        watcher.stop();
        EXPECT_FALSE(watcher.isRunning());
    }
    // However many passes ran, every post is a Close of the token's AutoPlay window and nothing
    // else.
    for (const Posted& p : windows.posted())
        EXPECT_EQ(p, (Posted{Posted::Close, autoPlay}));
    cv5::platform::clearDriveRoots();
}

TEST(PopupWatcherThread, EndsAtOnceWithoutSearchTexts) {
    // This platform: no system resources, so the thread computes three empty texts and ends.
    CWindowWatcher watcher;
    ASSERT_TRUE(watcher.start(OsClass::Win7AndLater, kEditionVoruv, u"1.0.12.709"));
    SearchTexts texts;
    ASSERT_TRUE(watcher.waitForTexts(&texts));
    EXPECT_TRUE(texts.allEmpty());
    EXPECT_TRUE(eventually([&] { return !watcher.isRunning(); }));
    EXPECT_EQ(watcher.passes(), 0);

    // The earlier edition does not even start it from Vista on.
    CWindowWatcher earlier;
    EXPECT_FALSE(earlier.start(OsClass::Win7AndLater, kEditionCertmoor, u"1.0.12.709"));
    // A watcher that never started has no texts to give, so waitForTexts reports false.
    EXPECT_FALSE(earlier.waitForTexts(nullptr));
    EXPECT_FALSE(earlier.isRunning());
}

// On XP the earlier edition runs with only the wizard rule, so an empty drive version does not
// keep it from starting.
TEST(PopupWatcherThread, WizardOnAnEarlierSystemInTheEarlierEdition) {
    FakeResources resources;
    resources.string("newdev.dll", 2121, u"Found New Hardware");
    FakeWindows windows;
    const WindowId wizard = windows.add(u"Found New Hardware Wizard");
    const WindowId label = windows.addChild(wizard, -1, u"Welcome to the Found New Hardware Wizard");
    CWindowWatcher watcher(windows, resources);
    ASSERT_TRUE(watcher.start(OsClass::WinXP, kEditionCertmoor, u""));
    EXPECT_TRUE(eventually([&] { return !windows.posted().empty(); }));
    watcher.stop();
    EXPECT_EQ(windows.posted().front(), (Posted{Posted::Command, wizard, 7, label}));
}

} // namespace
