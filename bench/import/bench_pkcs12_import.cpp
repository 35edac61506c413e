// A PKCS#12 import of a 2048-bit RSA key side by side with `openssl pkcs12 -in <file> -nodes` on the same
// file. The import is measured twice: into the virtual token (the objects are removed again outside the
// timing) and with a module that accepts every object without storing it (reading and templates only).
// The ratios against the openssl command are printed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "manager/certs/import/pkcs12_import.h"
#include "manager/certs/import/rsa_key.h"

#include <openssl/pem.h>

using namespace cv5::manager;

// posix_spawnp passes environ, so each child gets this process's environment, including the
// password variable the fixture sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The password reaches openssl through "env:" and this variable, so it never appears on a command
// line.
const char* const kPasswordVar = "CV5_BENCH_P12_PASSWORD";
const std::string kPassword = "bench-secret";
const std::string kContainer = "0B0C0D0E-0000-4000-8000-000000000001";

// Runs a program with its output discarded; true when it exits with 0.
bool run(const std::vector<std::string>& args) {
    // The pointers come from args' strings and stay valid for the spawn; the const_cast only fits
    // posix_spawnp's char* array.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are replaced by /dev/null in the child only; this process keeps its own
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp looks argv[0] up in PATH; a non-zero rc means no child was started, so there is
    // nothing to wait for.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Members initialise in declaration order: work and p12 are derived from tokenDir, which must come
// first.
struct Fixture {
    fs::path tokenDir = cv5bench::makeTokenDir(0);
    fs::path work = tokenDir.parent_path() / "files";
    std::string p12 = (work / "bench.p12").string();
    cv5bench::Module module;
    CK_SESSION_HANDLE session = 0;
    bool ready = false;

    // ready is true only if every step succeeds; && stops at the first failure, so a failed key
    // request skips the export and the session.
    Fixture() {
        fs::create_directories(work);
        setenv(kPasswordVar, kPassword.c_str(), 1);
        const std::string key = (work / "bench.key").string();
        const std::string cert = (work / "bench.pem").string();
        ready =
            run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                 "-subj", "/CN=Import Bench", "-days", "30"}) &&
            run({"openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12, "-passout",
                 std::string("env:") + kPasswordVar}) &&
            module.f &&
            module.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) ==
                CKR_OK &&
            module.f->C_Login(session, CKU_USER,
                              reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(cv5bench::kUserPin.data())),
                              cv5bench::kUserPin.size()) == CKR_OK;
    }
    ~Fixture() { cv5bench::removeTokenDir(tokenDir); }

    // Each object the session can see is destroyed, so each timed import begins on an empty token;
    // failures are ignored.
    void removeObjects() {
        for (CK_OBJECT_HANDLE x : cv5bench::allObjects(module.f, session))
            module.f->C_DestroyObject(session, x);
    }
};

// A function-local static: built on the first call, shared by every benchmark, destroyed at exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ImportPkcs12_VirtualToken(benchmark::State& state) {
    auto& fx = fixture();
    if (!fx.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    const Pkcs12Password pw = Pkcs12Password::fromBytes(kPassword);
    for (auto _ : state) {
        if (ImportPkcs12File(fx.module.f, fx.session, fx.p12, pw, {}, kContainer, 0) != 0) {
            state.SkipWithError("import failed");
            break;
        }
        state.PauseTiming();
        fx.removeObjects();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ImportPkcs12_VirtualToken)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each object "created" gets handle 1 and nothing is kept, so the import does its reading and
// templates without any storage cost.
CK_RV acceptObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR h) {
    *h = 1;
    return CKR_OK;
}
CK_RV acceptDestroy(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
    return CKR_OK;
}

void BM_ImportPkcs12_ReadAndTemplates(benchmark::State& state) {
    auto& fx = fixture();
    if (!fx.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    // The list is zero-initialised: every entry other than create and destroy is null.
    CK_FUNCTION_LIST sink{};
    sink.C_CreateObject = acceptObject;
    sink.C_DestroyObject = acceptDestroy;
    const Pkcs12Password pw = Pkcs12Password::fromBytes(kPassword);
    for (auto _ : state) {
        // Session 1 means nothing here; the sink ignores its session argument.
        if (ImportPkcs12File(&sink, 1, fx.p12, pw, {}, kContainer, 0) != 0) {
            state.SkipWithError("import failed");
            break;
        }
    }
}
BENCHMARK(BM_ImportPkcs12_ReadAndTemplates)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslPkcs12Nodes(benchmark::State& state) {
    auto& fx = fixture();
    if (!fx.ready) {
        state.SkipWithError("set-up failed");
        return;
    }
    // The command's own output goes to /dev/null as well as its standard streams, so it writes no
    // file.
    const std::vector<std::string> args{
        "openssl", "pkcs12",   "-in", fx.p12, "-nodes", "-passin", std::string("env:") + kPasswordVar,
        "-out",    "/dev/null"};
    for (auto _ : state) {
        if (!run(args)) {
            state.SkipWithError("openssl pkcs12 failed");
            break;
        }
    }
}
BENCHMARK(BM_OpensslPkcs12Nodes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The key check alone (primality of p and q, n = pq, d against e): the part of the import that the
// openssl command does not do.
void BM_RsaKeyCheck(benchmark::State& state) {
    // This uses the key file the fixture wrote; without ready it may be missing, and then key is
    // null and the benchmark is skipped.
    auto& fx = fixture();
    std::FILE* f = std::fopen((fx.work / "bench.key").c_str(), "r");
    cv5::manager::import::EvpPkeyPtr key(f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
    if (f)
        std::fclose(f);
    if (!key) {
        state.SkipWithError("no key");
        return;
    }
    cv5::manager::import::RsaComponents parts;
    // parts is reused each round, so each round pays only for extraction and the check.
    for (auto _ : state) {
        if (cv5::manager::import::extractRsaComponents(key.get(), parts) !=
            cv5::manager::import::RsaKeyState::Consistent) {
            state.SkipWithError("key check failed");
            break;
        }
    }
}
BENCHMARK(BM_RsaKeyCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the mean real time of each benchmark for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // A single run counts as the figure when there is one repetition; with several, only the
        // "mean" aggregate counts. Both are keyed by function name, so a later entry replaces an
        // earlier one.
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations <= 0)
                continue;
            // With repetitions the mean stands for the benchmark.
            if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
                times_[r.run_name.function_name] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean")
                times_[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
    }
    // Each other benchmark's time is divided by the openssl time, in the map's alphabetical order;
    // nothing prints if the openssl row is missing or not positive.
    void printRatios() const {
        const auto base = times_.find("BM_OpensslPkcs12Nodes");
        if (base == times_.end() || base->second <= 0)
            return;
        for (const auto& [name, t] : times_) {
            if (name != base->first)
                std::printf("%s / openssl pkcs12 -nodes = %.3f\n", name.c_str(), t / base->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Passing the reporter lets it see every run; the ratios print only after all benchmarks have
    // finished.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
