// The certificate page for a token of 10, 100, 1,000 and 10,000 objects: key containers of a certificate and
// its key pair, plus data.
// - BM_RebuildCertificatePage: a warm rebuild inside this process (enumeration, both passes, certificate
//   contexts and key usages): the page's own share, without the start of a program or the module's load.
// - BM_CertPageProcessVsPkcs11Tool: whole process against whole process, alternated: the manager's way to
//   its certificate page (bench_cert_page_run) against `pkcs11-tool --module libcv5csp11.so -O -l` on the
//   same token; the ratios of the medians (wall and CPU) are printed at the end. With CV5_BENCH_SCREENSHOT
//   set to a file, the page's program saves its window there (each run: for looking, not for timing).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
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
#include "measured_process.h"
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

// One run of a program to its end, with its output.
cv5bench::Measured runProcess(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env) {
    return cv5bench::MeasuredProcess(program, args, env, true).finish();
}

// The steps the page's program reports, in order, with the CPU time (ms) at which it reached each: from the
// process start to main() (loading), to the main window built (Qt, fonts, module bound, slots read), shown,
// logged in, certificate page built, painted, program closed (module finalised); "exit" is what the
// process spent after that.
constexpr const char* kSteps[] = {"main", "window", "shown", "login", "page", "painted", "closed"};

std::map<std::string, double> steps(const std::string& line) {
    std::map<std::string, double> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        const std::string item = line.substr(at, end - at);
        if (const auto eq = item.find('='); eq != std::string::npos)
            out[item.substr(0, eq)] = std::strtod(item.c_str() + eq + 1, nullptr);
        at = end + 1;
    }
    return out;
}

// The whole process against the whole process: the manager's way to its certificate page (start, bind,
// login on the login page, page shown and painted, end) and `pkcs11-tool -O -l` on the same token, run in
// turn (which goes first alternates), each iteration one of each. The iteration time is the page's wall
// time; the counters are medians, whose ratios page / pkcs11-tool the closing lines print.
void BM_CertPageProcessVsPkcs11Tool(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    const auto tokenDir = sharedToken().forSize(objects);
    char tmpl[] = "/tmp/cv5-bench-certpage-XXXXXX";
    const std::filesystem::path base = ::mkdtemp(tmpl);
    for (const char* dir : {"run", "root", "data"})
        std::filesystem::create_directories(base / dir);
    ::chmod((base / "run").c_str(), 0700);
    // The benchmark token's PIN: the driver takes it from its environment, pkcs11-tool only as an argument.
    const std::vector<std::string> env =
        cv5test::environmentWith({{"XDG_RUNTIME_DIR", (base / "run").string()},
                                  {"CV5_ROOT", (base / "root").string()},
                                  {"XDG_DATA_HOME", (base / "data").string()},
                                  {"CV5_VTOKEN_DIR", tokenDir.string()},
                                  {"QT_QPA_PLATFORM", "offscreen"},
                                  {"CV5_BENCH_USER_PIN", kUserPin}});
    const std::string driver = cv5test::binPath("bench_cert_page_run");
    const std::vector<std::string> toolArgs{"--module", modulePath(), "-O", "-l", "--pin", kUserPin};
    const std::string containers = std::to_string(objects / 3 + (objects % 3 ? 1 : 0)) + "\ncpu ";
    std::vector<double> pageWall, pageCpu, toolWall, toolCpu;
    std::map<std::string, std::vector<double>> stepCpu;
    double pagePeakMib = 0;
    bool pageFirst = true;
    for (auto _ : state) {
        cv5bench::Measured page, tool;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == pageFirst)
                page = runProcess(driver, {}, env);
            else
                tool = runProcess("/usr/bin/pkcs11-tool", toolArgs, env);
        }
        pageFirst = !pageFirst;
        if (!page.ok || page.out.compare(0, containers.size(), containers) != 0) {
            state.SkipWithError("the certificate page was not shown with every container");
            break;
        }
        if (!tool.ok) {
            state.SkipWithError("pkcs11-tool failed");
            break;
        }
        state.SetIterationTime(page.wallMs / 1e3);
        pageWall.push_back(page.wallMs);
        pageCpu.push_back(page.cpuMs);
        toolWall.push_back(tool.wallMs);
        toolCpu.push_back(tool.cpuMs);
        pagePeakMib = std::max(pagePeakMib, page.peakMib);
        const auto reached = steps(page.out.substr(containers.size()));
        double before = 0;
        for (const char* name : kSteps) {
            const auto at = reached.find(name);
            if (at == reached.end())
                break;
            stepCpu[name].push_back(at->second - before);
            before = at->second;
        }
        stepCpu["exit"].push_back(page.cpuMs - before);
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    if (pageWall.empty())
        return;
    state.counters["objects"] = objects;
    state.counters["page_cpu_ms"] = cv5bench::median(pageCpu);
    state.counters["tool_cpu_ms"] = cv5bench::median(toolCpu);
    state.counters["page_wall_ms"] = cv5bench::median(pageWall);
    state.counters["tool_wall_ms"] = cv5bench::median(toolWall);
    state.counters["page_rss_mib"] = pagePeakMib;
    for (const auto& [name, values] : stepCpu)
        state.counters["step_" + name] = cv5bench::median(values);
}

// Prints the closing ratios of the whole-process comparison.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations <= 0 || r.run_type != Run::RT_Iteration ||
                !r.counters.count("tool_cpu_ms"))
                continue;
            auto value = [&r](const char* name) { return r.counters.at(name).value; };
            Line line{static_cast<int>(value("objects")),
                      value("page_wall_ms"),
                      value("page_cpu_ms"),
                      value("tool_wall_ms"),
                      value("tool_cpu_ms"),
                      {}};
            char text[48];
            std::vector<std::string> names(std::begin(kSteps), std::end(kSteps));
            names.push_back("exit");
            for (const std::string& name : names)
                if (const auto at = r.counters.find("step_" + name); at != r.counters.end()) {
                    std::snprintf(text, sizeof text, " %s %.1f", name.c_str(), at->second.value);
                    line.steps += text;
                }
            lines_.push_back(std::move(line));
        }
    }
    void printRatios() const {
        for (const Line& l : lines_) {
            if (l.toolWall <= 0 || l.toolCpu <= 0)
                continue;
            std::printf(
                "%6d objects, medians: certificate page process %.1f ms (%.1f CPU), pkcs11-tool -O -l "
                "%.1f ms (%.1f CPU), ratio wall %.2f CPU %.2f\n",
                l.objects, l.pageWall, l.pageCpu, l.toolWall, l.toolCpu, l.pageWall / l.toolWall,
                l.pageCpu / l.toolCpu);
            std::printf("        certificate page process, CPU ms by step (medians):%s\n", l.steps.c_str());
        }
    }

private:
    struct Line {
        int objects;
        double pageWall, pageCpu, toolWall, toolCpu;
        std::string steps;
    };
    std::vector<Line> lines_;
};

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // One size at a time, so that every measure of a size reads the same token.
    for (int n : {10, 100, 1000, 10000}) {
        benchmark::RegisterBenchmark("BM_RebuildCertificatePage", BM_RebuildCertificatePage)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_CertPageProcessVsPkcs11Tool", BM_CertPageProcessVsPkcs11Tool)
            ->Arg(n)
            ->Iterations(n >= 10000 ? 9 : 15)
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
