// Start-up of the manager program to its main window shown, on a virtual token with one token inserted that
// holds no objects or 10,000. Each iteration starts CV5_Manager, waits for its ready file (written once the
// main window is shown) and ends it with a terminate request; the program's CPU time and peak memory are
// reported next to the wall time to the window.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "process_spawn.h"

namespace {
namespace fs = std::filesystem;

int runToEnd(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extra) {
    const pid_t pid = cv5test::spawnProcess(program, args, cv5test::environmentWith(extra));
    int status = -1;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return status;
}

struct Environment {
    fs::path base;
    std::map<std::string, std::string> env;

    fs::path tokenDir;

    explicit Environment(int objects) {
        char tmpl[] = "/tmp/cv5-bench-manager-XXXXXX";
        base = ::mkdtemp(tmpl);
        for (const char* dir : {"run", "root", "data", "vtoken"})
            fs::create_directories(base / dir);
        ::chmod((base / "run").c_str(), 0700);
        if (objects > 0) {
            tokenDir = cv5bench::makeTokenDir(objects);
            env = {{"XDG_RUNTIME_DIR", (base / "run").string()},
                   {"CV5_ROOT", (base / "root").string()},
                   {"XDG_DATA_HOME", (base / "data").string()},
                   {"CV5_VTOKEN_DIR", tokenDir.string()},
                   {"QT_QPA_PLATFORM", "offscreen"}};
            return;
        }
        env = {{"XDG_RUNTIME_DIR", (base / "run").string()},
               {"CV5_ROOT", (base / "root").string()},
               {"XDG_DATA_HOME", (base / "data").string()},
               {"CV5_VTOKEN_DIR", (base / "vtoken").string()},
               {"QT_QPA_PLATFORM", "offscreen"}};
        auto create = env;
        // Benchmark-only token PINs, handed over through the environment as the tool requires.
        create["CV5TOKEN_SO_PIN"] = "87654321";
        create["CV5TOKEN_USER_PIN"] = "12345678";
        runToEnd(cv5test::binPath("cv5token"), {"create", "--serial", "BENCH0001", "--slot", "1"}, create);
    }
    ~Environment() {
        if (!tokenDir.empty())
            cv5bench::removeTokenDir(tokenDir);
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

// A registry file of 100,000 keys and a 50 MB language file (refused: the built-in texts are used).
void writeHugeFiles(const fs::path& root) {
    fs::create_directories(root / "etc" / "corvalin-cv5");
    {
        std::ofstream reg(root / "etc" / "corvalin-cv5" / "HKLM.reg", std::ios::binary);
        reg << "Windows Registry Editor Version 5.00\n\n";
        for (int i = 0; i < 100000; ++i)
            reg << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Key" << i << "]\n\"Value\"=\"" << i << "\"\n\n";
    }
    const fs::path lang = root / "opt" / "Quillant" / "Corvalin_CV5" / "lang";
    fs::create_directories(lang);
    std::ofstream out(lang / "cv5mgr_1033.lng", std::ios::binary);
    out << "\xEF\xBB\xBF";
    const std::string lines(1000000, '\n');
    for (int i = 0; i < 50; ++i)
        out << lines;
}

void startupToMainWindow(benchmark::State& state, int objects, bool hugeFiles) {
    Environment environment(objects);
    if (hugeFiles)
        writeHugeFiles(environment.base / "root");
    const std::string manager = cv5test::binPath("CV5_Manager");
    const fs::path ready = environment.base / "ready";
    auto env = environment.env;
    env["CV5_READY_FILE"] = ready.string();
    double cpu = 0;
    long peakKib = 0;
    for (auto _ : state) {
        fs::remove(ready);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = cv5test::spawnProcess(manager, {}, cv5test::environmentWith(env));
        if (pid <= 0) {
            state.SkipWithError("cannot start CV5_Manager");
            break;
        }
        while (!fs::exists(ready)) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                state.SkipWithError("CV5_Manager ended before its window was shown");
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto shown = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(shown - start).count());
        ::kill(pid, SIGTERM);
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        // Start-up and the orderly end: the program's own CPU time.
        cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
        peakKib = std::max(peakKib, usage.ru_maxrss);
    }
    state.counters["objects"] = static_cast<double>(objects);
    if (state.iterations() > 0)
        state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.counters["rss_mib"] = static_cast<double>(peakKib) / 1024.0;
}
void BM_ManagerStartupToMainWindow(benchmark::State& state) {
    startupToMainWindow(state, static_cast<int>(state.range(0)), false);
}
BENCHMARK(BM_ManagerStartupToMainWindow)
    ->Arg(0)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_ManagerStartupWithHugeRegistryAndLanguageFiles(benchmark::State& state) {
    startupToMainWindow(state, 0, true);
}
BENCHMARK(BM_ManagerStartupWithHugeRegistryAndLanguageFiles)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace

BENCHMARK_MAIN();
