// How the virtual token's costs grow with the number of objects on the token (100, 1,000, 10,000; C_Login
// and C_GetTokenInfo also at 10): building a token of N objects in one transaction, C_Login and
// C_GetTokenInfo on a token of N objects, and the import of one PKCS#12 file (key pair and certificate)
// into a token that already holds N objects.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vtoken/core/store.h"
#include "vtoken/core/token_ops.h"

#include "manager/certs/import/pkcs12_import.h"

// environ is declared for posix_spawnp in run(), so each child gets this process's environment,
// including the password variable that Pkcs12File sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace cv5::vtoken;
using cv5::manager::ImportPkcs12File;
using cv5::manager::Pkcs12Password;

// A state directory with N objects and the module logged in to it.
struct LoggedIn {
    // dir is initialised before module because it is declared first, so the token exists before
    // the module is constructed.
    fs::path dir;
    cv5bench::Module module;
    CK_SESSION_HANDLE session = 0;
    bool ready = false;

    explicit LoggedIn(int objects) : dir(cv5bench::makeTokenDir(objects)) {
        // && short-circuits: login is not tried if the session did not open, and ready is true
        // only if both succeeded.
        ready = module.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) ==
                    CKR_OK &&
                login() == CKR_OK;
    }
    ~LoggedIn() {
        // The session is closed and the directory removed in the body; the module member itself is
        // destroyed only after this body ends.
        module.f->C_CloseSession(session);
        cv5bench::removeTokenDir(dir);
    }
    CK_RV login() {
        // C_Login takes a non-const pointer, hence the const_cast; the length is the PIN's byte
        // count, with no terminator.
        return module.f->C_Login(session, CKU_USER,
                                 reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(cv5bench::kUserPin.data())),
                                 cv5bench::kUserPin.size());
    }
};

// One transaction that stores N objects on an empty token, the write included.
void BM_BuildToken(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Making the empty token and opening its store are left out of the timing, so only the
        // transaction and its write are measured.
        state.PauseTiming();
        const fs::path dir = cv5bench::makeTokenDir(0);
        Store store(dir);
        const bool opened = store.open() == CKR_OK;
        state.ResumeTiming();
        const CK_RV rv = opened ? store.update([&](Transaction& tx) {
            // Without a token in slot 1, the transaction ends with CKR_TOKEN_NOT_PRESENT and the
            // skip below follows.
            Token* token = tx.state.inSlot(1);
            if (!token)
                return CKR_TOKEN_NOT_PRESENT;
            for (int i = 0; i < objects; ++i) {
                CK_OBJECT_HANDLE h;
                // The first failing addObject ends the loop, and its code becomes the
                // transaction's result.
                if (CK_RV rv = addObject(tx, *token, cv5bench::certificateObject(i), h); rv != CKR_OK)
                    return rv;
            }
            return CKR_OK;
        })
                                : CKR_DEVICE_ERROR;
        // Deleting the directory is also left out of the timing, as is the skip check.
        state.PauseTiming();
        cv5bench::removeTokenDir(dir);
        if (rv != CKR_OK)
            state.SkipWithError("build failed");
        state.ResumeTiming();
    }
    state.counters["objects"] = objects;
}

// C_Login (and the C_Logout after it, which costs nothing) of the user.
void BM_Login(benchmark::State& state) {
    LoggedIn fx(static_cast<int>(state.range(0)));
    if (!fx.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        // The fixture starts logged in, so the first C_Logout is valid; each iteration then times
        // one logout and one login.
        fx.module.f->C_Logout(fx.session);
        if (fx.login() != CKR_OK) {
            state.SkipWithError("login failed");
            break;
        }
    }
    state.counters["objects"] = static_cast<double>(state.range(0));
}

void BM_GetTokenInfo(benchmark::State& state) {
    LoggedIn fx(static_cast<int>(state.range(0)));
    if (!fx.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    // One info structure is reused on every call; only the call's cost is measured.
    CK_TOKEN_INFO info{};
    for (auto _ : state) {
        if (fx.module.f->C_GetTokenInfo(1, &info) != CKR_OK) {
            state.SkipWithError("C_GetTokenInfo failed");
            break;
        }
    }
    state.counters["objects"] = static_cast<double>(state.range(0));
}

// The password reaches openssl through this variable ("env:" in -passout), so it never appears on
// a command line.
const char* const kPasswordVar = "CV5_BENCH_P12_PASSWORD";
const std::string kPassword = "bench-secret";
const std::string kContainer = "0B0C0D0E-0000-4000-8000-000000000002";

// Runs args[0], searched in PATH, with standard output and error sent to /dev/null, and waits for
// it; the result is true only for a normal exit with code 0, and a failed spawn returns false
// without waiting.
bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A PKCS#12 file of a 2048-bit RSA key and its certificate, made once.
struct Pkcs12File {
    fs::path work;
    std::string path;
    bool ready = false;
    // The variable is set before the openssl runs, so each child inherits it; req makes an
    // unencrypted key (-nodes) and a self-signed certificate, and pkcs12 packs both with the
    // password; ready is true only if both runs succeed.
    Pkcs12File() {
        char tmpl[] = "/tmp/cv5bench-p12-XXXXXX";
        work = ::mkdtemp(tmpl);
        path = (work / "bench.p12").string();
        setenv(kPasswordVar, kPassword.c_str(), 1);
        const std::string key = (work / "bench.key").string();
        const std::string cert = (work / "bench.pem").string();
        ready = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                     "-subj", "/CN=Import Bench", "-days", "30"}) &&
                run({"openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", path, "-passout",
                     std::string("env:") + kPasswordVar});
    }
    ~Pkcs12File() {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
};

// Being static, the key and file are made once, on the first import benchmark, and reused for
// every N.
Pkcs12File& pkcs12File() {
    static Pkcs12File file;
    return file;
}

void BM_ImportIntoFullToken(benchmark::State& state) {
    LoggedIn fx(static_cast<int>(state.range(0)));
    Pkcs12File& file = pkcs12File();
    if (!fx.ready || !file.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    // The handles present before any import are kept; after each import, every handle not among
    // them is destroyed. With N = 100, an import of, say, three objects leaves 103, and the three
    // new ones are removed, so each iteration imports into a token of 100 objects again.
    const auto before = cv5bench::allObjects(fx.module.f, fx.session);
    const std::set<CK_OBJECT_HANDLE> kept(before.begin(), before.end());
    const Pkcs12Password pw = Pkcs12Password::fromBytes(kPassword);
    for (auto _ : state) {
        if (ImportPkcs12File(fx.module.f, fx.session, file.path, pw, {}, kContainer, 0) != 0) {
            state.SkipWithError("import failed");
            break;
        }
        state.PauseTiming();
        for (CK_OBJECT_HANDLE h : cv5bench::allObjects(fx.module.f, fx.session))
            if (!kept.count(h))
                fx.module.f->C_DestroyObject(fx.session, h);
        state.ResumeTiming();
    }
    state.counters["objects"] = static_cast<double>(state.range(0));
}

} // namespace

// Benchmarks are registered here rather than with BENCHMARK so that each N can get its own
// iteration count.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Fixed iteration counts: a build of 10,000 objects may take minutes while it grows with N².
    for (auto [n, iterations] : {std::pair{100, 20}, std::pair{1000, 5}, std::pair{10000, 1}})
        benchmark::RegisterBenchmark("BM_BuildToken", BM_BuildToken)
            ->Arg(n)
            ->Iterations(iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    // N = 10 is added for login and token info only; C_Login runs 10 times per N, while
    // C_GetTokenInfo's count is left to the library.
    for (int n : {10, 100, 1000, 10000}) {
        benchmark::RegisterBenchmark("BM_Login", BM_Login)
            ->Arg(n)
            ->Iterations(10)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_GetTokenInfo", BM_GetTokenInfo)
            ->Arg(n)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    // N = 0 gives the import cost on an empty token as the baseline.
    for (int n : {0, 100, 1000, 10000})
        benchmark::RegisterBenchmark("BM_ImportIntoFullToken", BM_ImportIntoFullToken)
            ->Arg(n)
            ->Iterations(5)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
