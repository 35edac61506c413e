// Rebuild of the certificate page (enumeration, both passes, certificate contexts and key usages) for a
// token of 10, 100, 1,000 and 10,000 objects: key containers of a certificate and its key pair, plus data.
// Next to each size, `pkcs11-tool --module libcv5csp11.so -O -l` lists the same token as a whole process;
// the ratios page / pkcs11-tool (wall and CPU) are printed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QApplication>
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cert_factory.h"
#include "manager/certs/cert_manager_page.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/vendor.h"
#include "process_spawn.h"
#include "vtoken/core/store.h"
#include "vtoken/core/templates.h"
#include "vtoken/core/token_ops.h"

using namespace cv5::manager;

namespace {

using namespace cv5::vtoken;

using cv5bench::kUserPin;

Bytes certificate(int serial) {
    cv5test::CertSpec spec;
    spec.subject = {{"O", "Bench Org"}, {"CN", "Bench Holder " + std::to_string(serial)}};
    spec.serial = serial;
    return cv5test::makeCert(spec);
}

Bytes text(const std::string& s, bool withNul = false) {
    Bytes b(s.begin(), s.end());
    if (withNul)
        b.push_back(0);
    return b;
}

// A state directory with one token in slot 1 holding objectCount objects.
std::filesystem::path makeToken(int objectCount) {
    const int containers = objectCount / 3;
    const Bytes modulus(256, 0xC3);
    // Object i: the certificate, public key and private key of container i / 3, then data objects.
    auto make = [&](int i) {
        AttributeMap given;
        const int c = i / 3;
        if (c >= containers) {
            given = {{CKA_CLASS, ulongBytes(CKO_DATA)}, {CKA_LABEL, text("data")}, {CKA_VALUE, Bytes(64, 1)}};
        } else {
            switch (i % 3) {
            case 0:
                given = {{CKA_CLASS, ulongBytes(CKO_CERTIFICATE)}, {CKA_VALUE, certificate(c + 1)}};
                break;
            case 1:
                given = {{CKA_CLASS, ulongBytes(CKO_PUBLIC_KEY)},
                         {CKA_KEY_TYPE, ulongBytes(CKK_RSA)},
                         {CKA_MODULUS, modulus},
                         {CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}},
                         {CKA_ENCRYPT, boolBytes(true)},
                         {CKA_VERIFY, boolBytes(c % 2 == 0)}};
                break;
            default:
                given = {{CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)},
                         {CKA_KEY_TYPE, ulongBytes(CKK_RSA)},
                         {CKA_MODULUS, modulus},
                         {CKA_PRIVATE_EXPONENT, modulus},
                         {CKA_PRIVATE, boolBytes(true)}};
                break;
            }
            given[CKA_ID] = text("ID-" + std::to_string(c));
            given[CKA_VENDOR_CONTAINER_NAME] = text("CONTAINER-" + std::to_string(c), true);
            given[CKA_LABEL] = text("Bench Holder " + std::to_string(c + 1));
        }
        given[CKA_TOKEN] = boolBytes(true);
        AttributeMap attrs;
        if (buildObject(given, kDefaultMaxRsaBits, attrs) != CKR_OK)
            throw std::runtime_error("object template refused");
        return attrs;
    };
    const auto dir = cv5bench::makeTokenDir("BENCH-CERTS", "Bench Token", [&](Transaction& tx, Token& token) {
        cv5bench::addObjectsInBatches(tx, token, objectCount, make);
    });
    return dir;
}

// The token of the size being measured; the page and pkcs11-tool of one size share it.
struct SharedToken {
    int objects = -1;
    std::filesystem::path dir;

    const std::filesystem::path& forSize(int n) {
        if (n != objects) {
            if (!dir.empty())
                cv5bench::removeTokenDir(dir);
            dir = makeToken(n);
            objects = n;
        }
        setenv("CV5_VTOKEN_DIR", dir.c_str(), 1);
        return dir;
    }
    void clear() {
        if (!dir.empty())
            cv5bench::removeTokenDir(dir);
        dir.clear();
        objects = -1;
    }
    ~SharedToken() { clear(); }
};

SharedToken& sharedToken() {
    static SharedToken token;
    return token;
}

std::string modulePath() {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path() / "libcv5csp11.so").string();
}

double cpuSeconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpuSeconds(r);
}

void BM_RebuildCertificatePage(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    sharedToken().forSize(objects);
    CTokenModule::setModuleNameForTesting(modulePath());
    if (!CTokenModule::instance().bind() || !CSlotManager::instance().enumerate()) {
        state.SkipWithError("cannot bind the virtual token");
        return;
    }
    CK_FUNCTION_LIST* fl = CTokenModule::instance().functionList();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    fl->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (fl->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin.data())),
                    kUserPin.size()) != CKR_OK) {
        state.SkipWithError("login failed");
        return;
    }
    g_loginSession = session;
    g_userLoggedIn = true;
    g_currentSlot = 1;
    g_tokenSlot = 1;
    {
        CCertManagerPage page(CertPageRole::Admin);
        double cpu = 0;
        for (auto _ : state) {
            const double cpuBefore = processCpuSeconds();
            page.rebuild(1);
            cpu += processCpuSeconds() - cpuBefore;
        }
        if (page.tree()->topLevelItemCount() != objects / 3 + (objects % 3 ? 1 : 0))
            state.SkipWithError("unexpected tree");
        state.counters["objects"] = objects;
        state.counters["cpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
    }
    fl->C_Logout(session);
    fl->C_CloseSession(session);
    CSlotManager::instance().clear();
    CTokenModule::instance().unbind();
    resetTokenStateForTesting();
}

// The reference: pkcs11-tool lists the objects of the same token after a login, start to end of the process.
void BM_Pkcs11ToolListObjects(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    sharedToken().forSize(objects);
    // The benchmark token's PIN; pkcs11-tool takes it only as an argument.
    const std::vector<std::string> args{"--module", modulePath(), "-O", "-l", "--pin", kUserPin};
    const std::vector<std::string> env = cv5test::environmentWith({});
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    double cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = cv5test::spawnProcess("/usr/bin/pkcs11-tool", args, env, -1, devNull, devNull);
        int status = -1;
        rusage usage{};
        if (pid <= 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("pkcs11-tool failed");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpu += cpuSeconds(usage);
    }
    ::close(devNull);
    state.counters["objects"] = objects;
    if (state.iterations() > 0)
        state.counters["cpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
}

// Keeps wall and CPU time per benchmark and size for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations <= 0 || r.run_type != Run::RT_Iteration)
                continue;
            const auto cpu = r.counters.find("cpu_ms");
            const auto objects = r.counters.find("objects");
            if (cpu == r.counters.end() || objects == r.counters.end())
                continue;
            const bool page = r.run_name.function_name.find("RebuildCertificatePage") != std::string::npos;
            const double wallMs = r.GetAdjustedRealTime(); // the unit is milliseconds
            (page ? page_ : tool_)[static_cast<int>(objects->second.value)] = {wallMs, cpu->second.value};
        }
    }
    void printRatios() const {
        for (const auto& [n, p] : page_) {
            const auto t = tool_.find(n);
            if (t == tool_.end() || t->second.first <= 0 || t->second.second <= 0)
                continue;
            std::printf("%6d objects: page %.1f ms (%.1f CPU), pkcs11-tool -O -l %.1f ms (%.1f CPU), "
                        "ratio wall %.2f CPU %.2f\n",
                        n, p.first, p.second, t->second.first, t->second.second, p.first / t->second.first,
                        p.second / t->second.second);
        }
    }

private:
    std::map<int, std::pair<double, double>> page_; // wall ms, CPU ms
    std::map<int, std::pair<double, double>> tool_;
};

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // One size at a time, page then pkcs11-tool, so both read the same token.
    for (int n : {10, 100, 1000, 10000}) {
        benchmark::RegisterBenchmark("BM_RebuildCertificatePage", BM_RebuildCertificatePage)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_Pkcs11ToolListObjects", BM_Pkcs11ToolListObjects)
            ->Arg(n)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    sharedToken().clear();
    benchmark::Shutdown();
    return 0;
}
