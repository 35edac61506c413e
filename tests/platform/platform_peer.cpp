// A second process for the tests that need one, built for every backend:
//   hold-mutex NAME READY   holds the mutex NAME, then READY (so the test knows), until it is ended
//   receive NAME READY      listens for NAME, takes READY, exits 0 on the message (3, -5) within 30 s
//   record FILE ARGS...     writes its folder and its arguments to FILE (complete or not at all)
//   sleep                   waits to be ended
#include "platform/instance.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

using namespace cv5::platform;

namespace {

// Takes the READY mutex. The test looks for it by opening the same name, which holds it for a moment:
// a take that meets such a look tries again.
std::unique_ptr<NamedMutex> signalReady(const char* name) {
    for (int attempt = 0; attempt < 6000; ++attempt) {
        auto ready = std::make_unique<NamedMutex>(name);
        if (ready->owned())
            return ready;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "hold-mutex" && argc == 4) {
        NamedMutex held(argv[2]);
        if (!held.owned())
            return 1;
        auto ready = signalReady(argv[3]);
        if (!ready)
            return 2;
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (command == "receive" && argc == 4) {
        InstanceReceiver receiver(argv[2]);
        if (!receiver.isValid())
            return 1;
        auto ready = signalReady(argv[3]);
        if (!ready)
            return 4;
        InstanceMessage m;
        if (!receiver.waitMessage(m, std::chrono::seconds(30)))
            return 2;
        return m.wParam == 3 && m.lParam == -5 && m.id == registerMessage(argv[2]) ? 0 : 3;
    }
    if (command == "record" && argc >= 3) {
        const std::filesystem::path file = argv[2];
        {
            std::ofstream out(file.string() + ".tmp", std::ios::binary);
            out << argc - 3 << "\n" << std::filesystem::current_path().string() << "\n";
            for (int i = 3; i < argc; ++i)
                out << "[" << argv[i] << "]";
        }
        std::filesystem::rename(file.string() + ".tmp", file);
        return 0;
    }
    if (command == "sleep") {
        std::this_thread::sleep_for(std::chrono::minutes(5));
        return 0;
    }
    return 64;
}
