// The bridge's figures, each against its reference in the same run:
// - insertion -> the token's certificate registered in "MY" by the daemon's watcher: SoftHSM2 behind
//   the bridge (the token's folder moved into SoftHSM2's token folder) against the virtual token;
// - the idle watcher's wake-ups per second on each (the bridge polls SoftHSM2);
// - one forwarded call through the bridge against the same call made on SoftHSM2 directly (one
//   SoftHSM2 instance, one session: only the bridge differs).
#include <benchmark/benchmark.h>

#include <QObject>

#include <dlfcn.h>
#include <openssl/pkcs12.h>
#include <sys/wait.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "bench_support.h"
#include "daemon/monitor/token_watcher.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/pkcs12_import.h"
#include "monitor_support.h"
#include "pkcs11/module_loader.h"
#include "pkcs11/session_guard.h"
#include "platform/certstore.h"
#include "platform/registry.h"
#include "process_spawn.h"
#include "vtoken/core/store.h"
#include "vtoken/core/token_ops.h"

namespace {

namespace fs = std::filesystem;
using namespace cv5::daemon;
using cv5::pkcs11::SessionGuard;

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kSerial = "BENCH-BRIDGE";

bool run(const std::string& program, const std::vector<std::string>& args) {
    const pid_t pid = cv5test::spawnProcess(program, args, cv5test::environmentWith({}));
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One world for the run: the virtual token and SoftHSM2, each holding the same key pair and
// certificate imported by the manager's PKCS#12 import, and the registry choosing SoftHSM2 as the
// bridge's target.
struct World {
    fs::path root;
    fs::path hsmTokens, hsmAway;
    bool ok = false;

    World() {
        root = cv5bench::makeTokenDir(kSerial, "Bench", [](auto&, auto&) {});
        hsmTokens = root / "hsm/tokens";
        hsmAway = root / "hsm/away";
        fs::create_directories(hsmTokens);
        fs::create_directories(hsmAway);
        std::ofstream(root / "hsm/softhsm2.conf") << "directories.tokendir = " << hsmTokens.string()
                                                  << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        setenv("SOFTHSM2_CONF", (root / "hsm/softhsm2.conf").c_str(), 1);
        setenv("CV5_ROOT", (root / "machine").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        cv5::platform::RegistryKey key;
        const std::string target = kSoftHsm;
        ok = key.create(cv5::platform::kProductKey) == cv5::platform::kErrorSuccess &&
             key.setString("BridgeTarget", std::u16string(target.begin(), target.end())) == 0 &&
             run("/usr/bin/softhsm2-util", {"--init-token", "--free", "--label", "Bench", "--so-pin",
                                            "87654321", "--pin", cv5bench::kUserPin});
        const std::string p12 = (root / "bench.p12").string();
        ok = ok && makeP12(p12) && importInto(cv5test::binPath("libcv5csp11.so"), p12) &&
             importInto(cv5test::binPath("libcv5bridge.so"), p12);
    }
    ~World() { cv5bench::removeTokenDir(root); }

    static bool makeP12(const std::string& path) {
        auto key = cv5test::makeKey();
        cv5test::CertSpec spec;
        spec.cn = "Bench Bridge";
        spec.key = key.get();
        spec.keyUsage = "digitalSignature,keyEncipherment";
        const auto der = cv5test::makeCertificate(spec);
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        PKCS12* p12 = PKCS12_create("bench", nullptr, key.get(), cert, nullptr, 0, 0, 0, 0, 0);
        bool written = false;
        if (FILE* out = p12 ? std::fopen(path.c_str(), "wb") : nullptr) {
            written = i2d_PKCS12_fp(out, p12) == 1;
            std::fclose(out);
        }
        PKCS12_free(p12);
        X509_free(cert);
        return written;
    }
    // The manager's import into the last slot with a token (SoftHSM2's free slot comes first).
    static bool importInto(const std::string& module, const std::string& p12) {
        cv5::pkcs11::ModuleLoader loader;
        if (!loader.load(module, true, false))
            return false;
        CK_FUNCTION_LIST* f = loader.functions();
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        if (f->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n == 0)
            return false;
        auto [rv, session] = SessionGuard::open(f, ids[n - 1]);
        std::string pin = cv5bench::kUserPin;
        if (rv != CKR_OK || f->C_Login(session.get(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                                       pin.size()) != CKR_OK)
            return false;
        return cv5::manager::ImportPkcs12File(
                   f, session.get(), p12, cv5::manager::Pkcs12Password::fromBytes("bench"), {},
                   "0DA2708E-5114-41B5-80D8-719B76E078FB", 0) == cv5::manager::import::kImportDone;
    }

    // Insertion and removal: the virtual token's slot, or SoftHSM2's token folder moved in and out.
    void setPresent(bool bridge, bool present) {
        if (bridge) {
            const fs::path& from = present ? hsmAway : hsmTokens;
            const fs::path& to = present ? hsmTokens : hsmAway;
            for (const auto& e : fs::directory_iterator(from))
                fs::rename(e.path(), to / e.path().filename());
            return;
        }
        cv5::vtoken::Store store(std::getenv("CV5_VTOKEN_DIR"));
        store.open();
        store.update([&](cv5::vtoken::Transaction& tx) {
            for (auto& t : tx.state.tokens)
                if (t.serial == kSerial) {
                    if (present)
                        cv5::vtoken::insertToken(tx, t, 1);
                    else
                        cv5::vtoken::removeToken(tx, t);
                }
            return CKR_OK;
        });
    }
};

World& world() {
    static World w;
    return w;
}

std::size_t myCount() {
    cv5::platform::CertStore my;
    my.open(cv5::platform::kStoreMy);
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(my.folder()))
        n += e.path().extension() == ".cer";
    return n;
}

// Voluntary context switches of every thread of this process: each is one wake-up.
long wakeUps() {
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(24));
    }
    return total;
}

// Arg 0: the virtual token; arg 1: SoftHSM2 behind the bridge.
void BM_InsertionToRegistered(benchmark::State& state) {
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("SoftHSM2 or the tokens could not be set up");
        return;
    }
    const bool bridge = state.range(0) == 1;
    w.setPresent(bridge, true);
    CTokenWatcher watcher;
    watcher.setModuleName(cv5test::binPath(bridge ? "libcv5bridge.so" : "libcv5csp11.so"));
    std::mutex m;
    std::condition_variable cv;
    int inserted = 0, removed = 0;
    // Direct: handled on the event thread itself, no UI event loop in a benchmark.
    QObject::connect(
        &watcher, &CTokenWatcher::tokenEvent, &watcher,
        [&](quint32 slot, quint32 code, quint32) {
            if (code == 1)
                watcher.handleInsertion(slot);
            else if (code == 2)
                watcher.handleRemoval(slot);
            else
                return;
            std::lock_guard lock(m);
            ++(code == 1 ? inserted : removed);
            cv.notify_all();
        },
        Qt::DirectConnection);
    if (watcher.load() != CKR_OK || watcher.startMonitor() != CKR_OK || myCount() != 1) {
        state.SkipWithError("the watcher did not register the token present at start");
        return;
    }
    auto wait = [&](int& counter, int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return counter >= n; });
    };
    // Idle with the token present: the wake-ups of the watcher's event thread and the module.
    const long before = wakeUps();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    state.counters["idle_wakeups_per_s"] = static_cast<double>(wakeUps() - before - 1) / 4.0;

    for (auto _ : state) {
        state.PauseTiming();
        const int r = removed + 1;
        w.setPresent(bridge, false);
        if (!wait(removed, r)) {
            state.SkipWithError("no removal event");
            break;
        }
        const int i = inserted + 1;
        state.ResumeTiming();
        w.setPresent(bridge, true);
        if (!wait(inserted, i) || myCount() != 1) {
            state.SkipWithError("the inserted token was not registered");
            break;
        }
    }
    watcher.unload();
}
BENCHMARK(BM_InsertionToRegistered)
    ->ArgName("bridge")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6)
    ->UseRealTime();

// The bridge loaded and SoftHSM2's own function list, both reaching the one initialised SoftHSM2.
struct Calls {
    cv5::pkcs11::ModuleLoader bridge;
    CK_FUNCTION_LIST* direct = nullptr;
    CK_SLOT_ID bridgeSlot = 0, targetSlot = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
    bool ok = false;

    Calls() {
        if (!world().ok || !bridge.load(cv5test::binPath("libcv5bridge.so"), true, false))
            return;
        void* lib = ::dlopen(kSoftHsm, RTLD_NOW | RTLD_NOLOAD);
        auto gfl = lib ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList")) : nullptr;
        if (!gfl || gfl(&direct) != CKR_OK)
            return;
        CK_FUNCTION_LIST* b = bridge.functions();
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        if (b->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n == 0)
            return;
        bridgeSlot = ids[n - 1];
        if (b->C_OpenSession(bridgeSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            return;
        CK_SESSION_INFO info{};
        direct->C_GetSessionInfo(session, &info); // the session is SoftHSM2's own: its slot id is too
        targetSlot = info.slotID;
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
        CK_ULONG found = 0;
        b->C_FindObjectsInit(session, &t, 1);
        b->C_FindObjects(session, &certificate, 1, &found);
        b->C_FindObjectsFinal(session);
        ok = found == 1;
    }
};

Calls& calls() {
    static Calls c;
    return c;
}

// This thread's CPU time in nanoseconds: a busy machine's preemptions do not count.
long long threadNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// One call made on SoftHSM2 directly and through the bridge in turn, each timed on its own in this
// thread's CPU time, so that both see the same machine; the counters give both means and their ratio.
template <class Call> void interleaved(benchmark::State& state, Call call) {
    Calls& c = calls();
    if (!c.ok) {
        state.SkipWithError("the bridge or SoftHSM2 is not ready");
        return;
    }
    long long direct = 0, bridged = 0;
    for (auto _ : state) {
        const long long t0 = threadNs();
        call(c.direct, c.targetSlot);
        const long long t1 = threadNs();
        call(c.bridge.functions(), c.bridgeSlot);
        bridged += threadNs() - t1;
        direct += t1 - t0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["direct_ns"] = static_cast<double>(direct) / n;
    state.counters["bridge_ns"] = static_cast<double>(bridged) / n;
    state.counters["bridge_per_direct"] = static_cast<double>(bridged) / static_cast<double>(direct);
}

void BM_GetTokenInfo(benchmark::State& state) {
    CK_TOKEN_INFO info{};
    interleaved(state, [&](CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
        benchmark::DoNotOptimize(f->C_GetTokenInfo(slot, &info));
    });
}
BENCHMARK(BM_GetTokenInfo)->Repetitions(5)->ReportAggregatesOnly();

void BM_GetCertificateValue(benchmark::State& state) {
    std::vector<std::uint8_t> value(4096);
    interleaved(state, [&](CK_FUNCTION_LIST* f, CK_SLOT_ID) {
        CK_ATTRIBUTE a{CKA_VALUE, value.data(), value.size()};
        benchmark::DoNotOptimize(f->C_GetAttributeValue(calls().session, calls().certificate, &a, 1));
    });
}
BENCHMARK(BM_GetCertificateValue)->Repetitions(5)->ReportAggregatesOnly();

void BM_FindCertificates(benchmark::State& state) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE h[4];
    CK_ULONG n = 0;
    interleaved(state, [&](CK_FUNCTION_LIST* f, CK_SLOT_ID) {
        f->C_FindObjectsInit(calls().session, &t, 1);
        f->C_FindObjects(calls().session, h, 4, &n);
        benchmark::DoNotOptimize(f->C_FindObjectsFinal(calls().session));
    });
}
BENCHMARK(BM_FindCertificates)->Repetitions(5)->ReportAggregatesOnly();

} // namespace

BENCHMARK_MAIN();
