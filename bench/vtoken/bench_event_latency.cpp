// Latency from a change made in one process to the event seen in another:
// a writer process changes an object's label (C_SetAttributeValue) while this
// process waits in aux entry 3. The clock starts before the writer's call, so
// the figure includes the writer's atomic, synced write.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "process_spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

// The writer: on each byte from stdin, stamps the time, changes one label and
// writes the stamp to stdout.
int writerMain() {
    cv5bench::Module module;
    CK_SESSION_HANDLE s = 0;
    if (module.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
        return 1;
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    module.f->C_FindObjectsInit(s, nullptr, 0);
    module.f->C_FindObjects(s, &h, 1, &n);
    module.f->C_FindObjectsFinal(s);
    if (n != 1)
        return 1;
    char cmd;
    long counter = 0;
    while (read(0, &cmd, 1) == 1 && cmd == 'g') {
        const auto stamp = Clock::now().time_since_epoch().count();
        std::string label = "changed " + std::to_string(counter++);
        CK_ATTRIBUTE t{CKA_LABEL, label.data(), label.size()};
        if (module.f->C_SetAttributeValue(s, h, &t, 1) != CKR_OK)
            return 1;
        const Clock::rep stamps[2] = {stamp, Clock::now().time_since_epoch().count()};
        if (write(1, stamps, sizeof stamps) != sizeof stamps)
            return 1;
    }
    return 0;
}

void BM_ChangeToEventInAnotherProcess(benchmark::State& state) {
    auto dir = cv5bench::makeTokenDir(10);
    cv5bench::Module module;
    int toWriter[2], fromWriter[2];
    // Close-on-exec, so the writer keeps only the ends dup'ed onto its stdin and stdout.
    if (pipe2(toWriter, O_CLOEXEC) != 0 || pipe2(fromWriter, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    const pid_t pid = cv5test::spawnProcess("/proc/self/exe", {"--writer"}, cv5test::environmentWith({}),
                                            toWriter[0], fromWriter[1]);
    if (pid < 0) {
        state.SkipWithError("spawn");
        return;
    }
    close(toWriter[0]);
    close(fromWriter[1]);

    double writeSeconds = 0;
    for (auto _ : state) {
        if (write(toWriter[1], "g", 1) != 1) {
            state.SkipWithError("writer gone");
            break;
        }
        CK_SLOT_ID slot;
        uint32_t code = 0, param = 0;
        do {
            if (module.aux->waitForTokenEvent(0, &slot, &code, &param, nullptr) != CKR_OK) {
                state.SkipWithError("wait failed");
                break;
            }
        } while (code != CV5_EVENT_OBJECT_CHANGED);
        const auto seen = Clock::now().time_since_epoch().count();
        Clock::rep stamps[2] = {};
        if (read(fromWriter[0], stamps, sizeof stamps) != sizeof stamps) {
            state.SkipWithError("writer gone");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::duration(seen - stamps[0])).count());
        writeSeconds += std::chrono::duration<double>(Clock::duration(stamps[1] - stamps[0])).count();
    }
    // How much of the latency is the writer's own call (the synced, atomic write).
    state.counters["writer_call_ms"] = benchmark::Counter(writeSeconds * 1000 / double(state.iterations()));
    close(toWriter[1]);
    int status;
    waitpid(pid, &status, 0);
    close(fromWriter[0]);
    cv5bench::removeTokenDir(dir);
}
BENCHMARK(BM_ChangeToEventInAnotherProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--writer") == 0)
        return writerMain();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
