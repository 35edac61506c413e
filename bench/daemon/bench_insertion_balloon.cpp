// Token inserted in another process -> the daemon asks for the "inserted" balloon, against the virtual
// token's own event latency in the same run: the same cv5token insert, seen by a bare aux entry 3 wait.
// Both figures include the start of the cv5token process that inserts the token.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include "bench_support.h"
#include "daemon/app/daemon_dlg.h"
#include "daemon/app/daemon_message.h"
#include "daemon/app/token_events.h"
#include "daemon/app/tray.h"
#include "daemon/monitor/token_watcher.h"
#include "process_spawn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace cv5::daemon;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A tray that notes when the insertion balloon is asked for.
class StampTray : public TrayBackend {
public:
    // The tray calls other than the balloon do nothing, so the dialog's tray work costs no drawing
    // and only the balloon request leaves a mark.
    void add(int, const QString&) override {}
    void remove() override {}
    void setIcon(int) override {}
    // Only a balloon whose text starts with the insertion wording stamps the time; any other
    // balloon leaves seen as it was.
    void showBalloon(const QString& text, int) override {
        if (text.startsWith(QStringLiteral("USBKey is inserted")))
            seen = Clock::now();
    }
    bool canShowBalloons() const override { return true; }
    // The default time point means no insertion balloon yet; BM_InsertionToBalloon resets it
    // before each round and polls it for a change.
    Clock::time_point seen{};
};

// Blocks until the cv5token process ends; true only when the spawn gave a pid, waitpid reaped that
// pid and the process exited with status 0.
bool cv5token(const std::vector<std::string>& args) {
    const pid_t pid = cv5test::spawnProcess(cv5test::binPath("cv5token"), args, cv5test::environmentWith({}));
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Sorts the samples and publishes the middle and the 95th-percentile ones; with 30 samples the
// median is ms[15] and p95 is ms[min(29, 2850 / 100)] = ms[28]. No samples gives no counters.
void report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// A private set of locations with token BENCH-1 in slot 1.
struct Locations {
    // Every variable is set with overwrite, so code in this process that reads them afterwards
    // uses the private directories just created.
    Locations() {
        dir = cv5bench::makeTokenDir(0);
        for (const char* sub : {"root/etc/corvalin-cv5", "data", "run"})
            fs::create_directories(dir / sub);
        ::chmod((dir / "run").c_str(), 0700);
        setenv("CV5_ROOT", (dir / "root").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    }
    // Only the token directory is removed; the environment variables stay set to the old paths.
    ~Locations() { cv5bench::removeTokenDir(dir); }
    fs::path dir;
};

// The reference figure: from starting the cv5token insert process to the module's aux wait
// reporting code 1, with no daemon in between.
void BM_VTokenInsertionEvent(benchmark::State& state) {
    Locations loc;
    cv5bench::Module module;
    // The slot starts out removed so that the first timed insert raises an insertion event.
    cv5token({"remove", "--slot", "1"});
    std::vector<double> samples;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        Clock::time_point seen{};
        // The waiter skips any other event code until it sees 1, and stops on any non-OK return,
        // in which case seen stays at its default.
        std::thread waiter([&] {
            CK_SLOT_ID slot = 0;
            uint32_t code = 0, param = 0;
            while (module.aux->waitForTokenEvent(0, &slot, &code, &param, nullptr) == CKR_OK)
                if (code == 1) {
                    seen = Clock::now();
                    break;
                }
            done = true;
        });
        // t0 is taken before the spawn, so the figure includes the start of the cv5token process.
        const auto t0 = Clock::now();
        cv5token({"insert", "--serial", "BENCH-1", "--slot", "1"});
        // The join comes after cv5token has returned, and the event may arrive before or after
        // that process exits.
        waiter.join();
        const double s = std::chrono::duration<double>(seen - t0).count();
        state.SetIterationTime(s);
        samples.push_back(s * 1000);
        state.PauseTiming();
        cv5token({"remove", "--slot", "1"});
        // Take the removal event out of the way.
        CK_SLOT_ID slot = 0;
        uint32_t code = 0, param = 0;
        // Exactly one event is taken, the removal, so the next round's waiter starts with no
        // pending removal event.
        module.aux->waitForTokenEvent(0, &slot, &code, &param, nullptr);
        state.ResumeTiming();
    }
    report(state, samples);
}
// With manual time the reported figure is the value given to SetIterationTime, not the loop's wall
// time.
BENCHMARK(BM_VTokenInsertionEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_InsertionToBalloon(benchmark::State& state) {
    Locations loc;
    cv5token({"remove", "--slot", "1"});
    // Every message the daemon raises is answered No at once, so nothing waits for a user during
    // the run.
    setMessageHandler([](const DaemonMessage&) { return MessageAnswer::No; });
    auto monitor = std::make_shared<CDaemonMonitor>(kEditionVoruv, CDaemonMonitor::TextLookup{});
    DaemonHooks hooks;
    hooks.readSettings = [](DaemonSettings& s) {
        s = DaemonSettings::startValues();
        s.showAlways = true;
        return true;
    };
    hooks.attach = [monitor](CCertDaemonDlg& d) { monitor->attach(&d); };
    hooks.loadModule = [monitor] { monitor->load(); };
    hooks.tokenKnown = [monitor] { return monitor->anySlotKnown(); };
    hooks.stopWorker = [monitor] { monitor->stopWorker(); };
    hooks.unregisterCertificates = [monitor] { monitor->unregisterCertificates(); };
    hooks.unloadModule = [monitor] { monitor->unload(); };
    // The raw pointer is taken before ownership moves into the dialog and stays usable while dlg
    // lives.
    auto trayOwned = std::make_unique<StampTray>();
    StampTray* tray = trayOwned.get();
    CCertDaemonDlg dlg(kEditionVoruv, hooks, std::move(trayOwned), 0);
    dlg.initialise();
    QElapsedTimer wait;
    wait.start();
    // Pumps events for at most 10 s until the watcher monitors, so the first insertion is not sent
    // before monitoring; after the timeout the rounds run anyway.
    while (!monitor->watcher().isMonitoring() && wait.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    std::vector<double> samples;
    for (auto _ : state) {
        tray->seen = {};
        // cv5token runs as its own process while this thread keeps the event loop going.
        const auto t0 = Clock::now();
        const pid_t pid = cv5test::spawnProcess(cv5test::binPath("cv5token"),
                                                {"insert", "--serial", "BENCH-1", "--slot", "1"},
                                                cv5test::environmentWith({}));
        // The event loop runs on this thread while waiting, since the balloon is asked for from
        // event handling here; the wait ends on a stamp or after 10 s.
        while (tray->seen == Clock::time_point{} && Clock::now() - t0 < std::chrono::seconds(10))
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        int st = 0;
        // The child is reaped after the balloon; its exit status is not read.
        waitpid(pid, &st, 0);
        const double s = std::chrono::duration<double>(tray->seen - t0).count();
        state.SetIterationTime(s);
        samples.push_back(s * 1000);
        state.PauseTiming();
        cv5token({"remove", "--slot", "1"});
        // Events are pumped until no slot is known, so the next round starts with no token and its
        // insertion can raise the balloon again.
        while (monitor->anySlotKnown())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.ResumeTiming();
    }
    report(state, samples);
    // The dialog shuts down before the message handler is cleared.
    dlg.shutdown();
    setMessageHandler({});
}
BENCHMARK(BM_InsertionToBalloon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char** argv) {
    // The offscreen platform is set before QApplication is built, so the run needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
