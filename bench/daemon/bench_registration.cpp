// The Certificate Register on the virtual token:
// - a token with 10 certificates (each with its key pair) inserted -> all registered in "MY": the work of
//   the insertion handler alone, and from the module's insertion event to the last registration;
// - the purge plus one registration with 100 ... 10,000 entries already in "MY";
// - the removal handler for the 10-certificate token, pulled from the virtual token, with 10,000 foreign
//   entries in "MY", against a minimal registrar that removes the same files (written and synced
//   beforehand) by their names (the reference of the same run);
// - the start (purge, module, registration of the token present) with 10,000 and 100,000 foreign
//   entries in "MY", against the start with an empty "MY"; on request the same from a cold cache; and
//   the start that rebuilds the index after another program wrote to "MY", against one that need not.
#include <benchmark/benchmark.h>

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unistd.h>

#include "bench_support.h"
#include "daemon/monitor/token_watcher.h"
#include "monitor_support.h"
#include "platform/certstore.h"
#include "process_spawn.h"
#include "vtoken/core/store.h"
#include "vtoken/core/token_ops.h"

namespace {

using namespace cv5::daemon;
using cv5::platform::CertStore;

constexpr int kCertificates = 10;

struct Env {
    std::filesystem::path tokenDir;
    std::filesystem::path dataDir;
    Env() {
        tokenDir = cv5bench::makeTokenDir("BENCH-DAEMON", "Bench", [](auto&, auto&) {});
        dataDir = tokenDir.parent_path() / "data";
        setenv("XDG_DATA_HOME", dataDir.c_str(), 1);
    }
    ~Env() { cv5bench::removeTokenDir(tokenDir); }
};

std::string modulePath() {
    return cv5test::binPath("libcv5csp11.so");
}

// The watcher on the virtual token, loaded; a failed load ends the benchmark.
bool loaded(CTokenWatcher& watcher, benchmark::State& state) {
    watcher.setModuleName(modulePath());
    if (watcher.load() == CKR_OK)
        return true;
    state.SkipWithError("load failed");
    return false;
}

// Ten certificates with their public keys, in containers as the manager names them.
void fillToken(int count) {
    cv5test::TokenWriter w(modulePath(), cv5bench::kUserPin);
    auto ca = cv5test::makeKey();
    for (int i = 0; i < count; ++i) {
        auto key = cv5test::makeKey();
        cv5test::CertSpec spec;
        spec.cn = "Bench " + std::to_string(i);
        spec.key = key.get();
        spec.issuerKey = ca.get();
        spec.serial = 1000 + i;
        spec.keyUsage = "digitalSignature,keyEncipherment";
        const std::string container = "0000" + std::to_string(1000 + i) + "-1111-2222-3333-444455556666";
        const std::string id = "id" + std::to_string(i);
        w.addPublicKey(1, key.get(), id, container);
        w.addCertificate(1, cv5test::makeCertificate(spec), id, container,
                         cv5test::wideBytes("Friendly " + std::to_string(i)));
    }
}

std::size_t myCount() {
    CertStore my;
    my.open(cv5::platform::kStoreMy);
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(my.folder()))
        n += e.path().extension() == ".cer";
    return n;
}

void setTokenPresent(bool present) {
    cv5::vtoken::Store store(std::getenv("CV5_VTOKEN_DIR"));
    store.open();
    store.update([&](cv5::vtoken::Transaction& tx) {
        for (auto& t : tx.state.tokens)
            if (t.serial == "BENCH-DAEMON") {
                if (present)
                    cv5::vtoken::insertToken(tx, t, 1);
                else
                    cv5::vtoken::removeToken(tx, t);
            }
        return CKR_OK;
    });
}

// The insertion handler's work: the slot added, its 10 certificates enumerated, tested for their key
// pairs and registered with their provider information and friendly names.
void BM_InsertionHandler(benchmark::State& state) {
    Env env;
    fillToken(kCertificates);
    CTokenWatcher watcher;
    if (!loaded(watcher, state))
        return;
    for (auto _ : state) {
        state.PauseTiming();
        watcher.handleRemoval(1);
        state.ResumeTiming();
        watcher.handleInsertion(1);
    }
    if (myCount() != kCertificates)
        state.SkipWithError("not every certificate was registered");
    state.counters["certificates"] = static_cast<double>(myCount());
}
BENCHMARK(BM_InsertionHandler)->Unit(benchmark::kMillisecond)->Iterations(20);

// From the insertion (written to the token's state by this process) through the module's event, the
// event thread and the handler to the last "MY" entry.
void BM_InsertionEventToRegistered(benchmark::State& state) {
    Env env;
    fillToken(kCertificates);
    CTokenWatcher watcher;
    watcher.setModuleName(modulePath());
    std::mutex m;
    std::condition_variable cv;
    int handled = 0;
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
            ++handled;
            cv.notify_all();
        },
        Qt::DirectConnection);
    if (watcher.load() != CKR_OK || watcher.startMonitor() != CKR_OK) {
        state.SkipWithError("load failed");
        return;
    }
    auto waitHandled = [&](int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return handled >= n; });
    };
    for (auto _ : state) {
        state.PauseTiming();
        setTokenPresent(false);
        int target = handled + 1;
        waitHandled(target);
        state.ResumeTiming();
        setTokenPresent(true);
        if (!waitHandled(target + 1)) {
            state.SkipWithError("no insertion event");
            break;
        }
    }
    if (myCount() != kCertificates)
        state.SkipWithError("not every certificate was registered");
    watcher.unload();
}
BENCHMARK(BM_InsertionEventToRegistered)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// "MY" filled with n entries of another provider (the purge keeps them), written in the store's own
// format: the first through the store, the others as copies of its property file.
void fillMy(int n) {
    CertStore my;
    my.open(cv5::platform::kStoreMy);
    auto key = cv5test::makeKey();
    cv5::platform::CertProperties props;
    props.keyProvInfo = cv5::platform::KeyProvInfo{u"\\\\.\\Other Reader\\Container", u"Other CSP", 1, 0, 1};
    std::string propsText;
    for (int i = 0; i < n; ++i) {
        cv5test::CertSpec spec;
        spec.cn = "Filler " + std::to_string(i);
        spec.key = key.get();
        spec.serial = 500000 + i;
        const auto der = cv5test::makeCertificate(spec);
        if (i == 0) {
            cv5::platform::StoredCert stored;
            my.add(der, props, cv5::platform::AddDisposition::ReplaceExisting, &stored);
            std::ifstream in(my.folder() / (stored.thumbprint + ".props"), std::ios::binary);
            propsText.assign(std::istreambuf_iterator<char>(in), {});
            continue;
        }
        const std::string t = cv5::platform::sha1Thumbprint(der);
        std::ofstream(my.folder() / (t + ".cer"), std::ios::binary)
            .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        std::ofstream(my.folder() / (t + ".props"), std::ios::binary) << propsText;
    }
}

void BM_PurgeAndOneRegistration(benchmark::State& state) {
    Env env;
    fillToken(1);
    CTokenWatcher watcher;
    if (!loaded(watcher, state))
        return;
    fillMy(static_cast<int>(state.range(0)));
    CTokenCert cert = watcher.slotEntry(1)->certificates.at(0);
    bool ok = true;
    for (auto _ : state) {
        CTokenWatcher::purge();
        ok = watcher.registerCertificate(cert) && ok;
    }
    if (!ok || myCount() != static_cast<std::size_t>(state.range(0)) + 1)
        state.SkipWithError("registration failed");
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PurgeAndOneRegistration)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// n foreign entries written directly, as a writer that does not keep the index would: random bytes
// named by their SHA-1 (only the store's lookups of a thumbprint would parse them), half with another
// provider's properties. One purge then rebuilds the index, as the first start after such a writer does.
void fillMyCheaply(int n) {
    CertStore my;
    my.open(cv5::platform::kStoreMy);
    cv5::platform::CertProperties props;
    props.keyProvInfo = cv5::platform::KeyProvInfo{u"\\\\.\\Other Reader\\Container", u"Other CSP", 1, 0, 1};
    const std::string propsText = cv5::platform::formatCertProperties(props);
    std::mt19937 random(42);
    std::vector<std::uint8_t> bytes(600);
    for (int i = 0; i < n; ++i) {
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        const std::string t = cv5::platform::sha1Thumbprint(bytes);
        std::ofstream(my.folder() / (t + ".cer"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (i % 2 == 0)
            std::ofstream(my.folder() / (t + ".props"), std::ios::binary) << propsText;
    }
    CTokenWatcher::purge();
}

constexpr int kForeign = 10000;

// Mean wall milliseconds of the timed part of the rows that have a reference, for the ratios printed at
// the end.
std::map<std::string, double> g_meanMs;

struct Stopwatch {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
};

// Removal of the token (its 10 "MY" entries) with 10,000 foreign entries beside them: each round
// inserts it into the virtual token and registers it, pulls it, then times the removal handler.
void BM_TokenRemoval(benchmark::State& state) {
    Env env;
    fillToken(kCertificates);
    fillMyCheaply(kForeign);
    CTokenWatcher watcher;
    if (!loaded(watcher, state))
        return;
    bool registered = true;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setTokenPresent(true);
        watcher.handleInsertion(1);
        registered = registered && myCount() == kForeign + kCertificates;
        // Pulled from the virtual token: the removal handler finds it gone, as after the module's event.
        setTokenPresent(false);
        state.ResumeTiming();
        const Stopwatch timer;
        watcher.handleRemoval(1);
        total += timer.ms();
    }
    g_meanMs["removal"] = total / static_cast<double>(state.iterations());
    if (!registered)
        state.SkipWithError("not every certificate was registered");
    else if (myCount() != kForeign)
        state.SkipWithError("the token's entries were not all removed");
}
BENCHMARK(BM_TokenRemoval)->Unit(benchmark::kMillisecond)->Iterations(20);

// The reference: the same 10 entries' files written and synced, then removed and the folder synced, by a
// few lines that know their names.
void BM_MinimalRegistrarRemoval(benchmark::State& state) {
    Env env;
    fillToken(kCertificates);
    std::vector<std::pair<std::string, std::string>> files; // name, contents
    {
        CTokenWatcher watcher;
        if (!loaded(watcher, state))
            return;
        CertStore my;
        my.open(cv5::platform::kStoreMy);
        for (const auto& e : std::filesystem::directory_iterator(my.folder())) {
            std::ifstream in(e.path(), std::ios::binary);
            if (e.path().filename().string()[0] != '.')
                files.emplace_back(e.path().filename().string(),
                                   std::string(std::istreambuf_iterator<char>(in), {}));
        }
        watcher.unregisterAllSlots();
    }
    fillMyCheaply(kForeign);
    CertStore my;
    my.open(cv5::platform::kStoreMy);
    const int dir = ::open(my.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // On disk before they go, as the daemon's entries are (and as any entry is that has been in
        // the store longer than the kernel keeps it in memory): removing a file whose blocks were
        // never written costs less than removing one that is on disk.
        for (const auto& [name, data] : files) {
            const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            benchmark::DoNotOptimize(::write(fd, data.data(), data.size()));
            ::fsync(fd);
            ::close(fd);
        }
        ::fsync(dir);
        state.ResumeTiming();
        const Stopwatch timer;
        for (const auto& [name, data] : files)
            ::unlinkat(dir, name.c_str(), 0);
        // On disk when it returns, as the store's removal is.
        ::fsync(dir);
        total += timer.ms();
    }
    g_meanMs["minimal"] = total / static_cast<double>(state.iterations());
    ::close(dir);
    if (files.size() != 2 * kCertificates || myCount() != kForeign)
        state.SkipWithError("the reference did not write and remove the token's files");
}
BENCHMARK(BM_MinimalRegistrarRemoval)->Unit(benchmark::kMillisecond)->Iterations(20);

// The daemon's start to the registration of the token present (purge, module, registration) with n
// foreign entries in "MY" (page cache warm: a cold one needs a machine to itself). The reference is n = 0.
// Times daemon starts until every certificate is registered, each undone untimed, and keeps the mean
// under row/N. before runs untimed ahead of each start; false from it ends the run.
void timeStarts(benchmark::State& state, const std::string& row, const std::function<bool()>& before = {}) {
    bool registered = true;
    double total = 0;
    for (auto _ : state) {
        if (before) {
            state.PauseTiming();
            const bool ready = before();
            state.ResumeTiming();
            if (!ready)
                break;
        }
        const Stopwatch timer;
        CTokenWatcher watcher;
        if (!loaded(watcher, state))
            break;
        total += timer.ms();
        state.PauseTiming();
        registered = registered && myCount() == static_cast<std::size_t>(state.range(0)) + kCertificates;
        watcher.unregisterAllSlots();
        watcher.unload();
        state.ResumeTiming();
    }
    g_meanMs[row + "/" + std::to_string(state.range(0))] = total / static_cast<double>(state.iterations());
    if (!registered)
        state.SkipWithError("not every certificate was registered");
}

void BM_StartToRegistered(benchmark::State& state) {
    Env env;
    fillToken(kCertificates);
    fillMyCheaply(static_cast<int>(state.range(0)));
    timeStarts(state, "start");
}
BENCHMARK(BM_StartToRegistered)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// The start after another program added a file to "MY" without keeping the store's index: the start
// rebuilds the index from every entry once. The reference is the start with the index holding.
void BM_StartAfterBypassingWriter(benchmark::State& state) {
    Env env;
    fillToken(kCertificates);
    fillMyCheaply(static_cast<int>(state.range(0)));
    CertStore my;
    my.open(cv5::platform::kStoreMy);
    timeStarts(state, "bypass", [&] {
        std::ofstream(my.folder() / "written-by-another-program") << "x";
        std::filesystem::remove(my.folder() / "written-by-another-program");
        return true;
    });
}
BENCHMARK(BM_StartAfterBypassingWriter)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The same from a cold cache: every file the start reads (the store's, the module's, the token's) comes
// from the disk. Dropping the kernel's caches needs root and slows every other process on the machine
// for a while, so these rows run only when CV5_BENCH_DROP_CACHES=1 asks for them.
bool dropCaches() {
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, "3", 1) == 1;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

void BM_StartToRegisteredCold(benchmark::State& state) {
    const char* asked = std::getenv("CV5_BENCH_DROP_CACHES");
    if (!asked || std::string(asked) != "1") {
        state.SkipWithError("cold rows run with CV5_BENCH_DROP_CACHES=1 (root)");
        return;
    }
    Env env;
    fillToken(kCertificates);
    fillMyCheaply(static_cast<int>(state.range(0)));
    timeStarts(state, "cold", [&] {
        if (dropCaches())
            return true;
        state.SkipWithError("the caches cannot be dropped");
        return false;
    });
}
BENCHMARK(BM_StartToRegisteredCold)
    ->Arg(0)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void printRatios() {
    auto ratio = [](const char* row, const std::string& measure, const std::string& reference) {
        const auto m = g_meanMs.find(measure), r = g_meanMs.find(reference);
        if (m != g_meanMs.end() && r != g_meanMs.end() && r->second > 0)
            std::printf("%-44s %9.2f ms / %8.2f ms = %7.1fx\n", row, m->second, r->second,
                        m->second / r->second);
    };
    std::printf("\nRatios (wall, this run):\n");
    ratio("removal, 10k foreign / minimal registrar", "removal", "minimal");
    ratio("start to registered, 10k / empty MY", "start/10000", "start/0");
    ratio("start to registered, 100k / empty MY", "start/100000", "start/0");
    ratio("start to registered, cold, 100k / empty MY", "cold/100000", "cold/0");
    ratio("start after a bypassing writer, 100k / index holding", "bypass/100000", "start/100000");
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    return 0;
}
