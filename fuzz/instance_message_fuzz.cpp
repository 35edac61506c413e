// Instance-message frames as a receiver takes them off its socket: any datagram is either one
// well-formed message or dropped.
#include "platform/instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {
// The receiver and the sender socket are shared by every input; LLVMFuzzerInitialize creates them
// once.
std::unique_ptr<cv5::platform::InstanceReceiver> g_receiver;
int g_sender = -1;
sockaddr_un g_address{};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/cv5-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    // XDG_RUNTIME_DIR is pointed at the new folder before the receiver is constructed, and the
    // atexit handler closes the receiver before it removes that folder.
    setenv("XDG_RUNTIME_DIR", dir, 1);
    static const std::string folder = dir;
    std::atexit([] {
        g_receiver.reset();
        std::filesystem::remove_all(folder);
    });
    g_receiver = std::make_unique<cv5::platform::InstanceReceiver>("CV5FuzzMessage");
    g_sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!g_receiver->isValid() || g_sender < 0)
        std::abort();
    g_address.sun_family = AF_UNIX;
    // Copying one byte less than sun_path holds keeps the last byte of the zero-initialised
    // address as its terminator.
    std::strncpy(g_address.sun_path, g_receiver->socketPath().c_str(), sizeof g_address.sun_path - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    if (sendto(g_sender, data, size, 0, reinterpret_cast<sockaddr*>(&g_address), sizeof g_address) < 0)
        return 0;
    cv5::platform::InstanceMessage message;
    // A read may fail, which drops the datagram, but a message that is read must carry the
    // receiver's own id.
    if (g_receiver->readMessage(message) && message.id != g_receiver->messageId())
        std::abort();
    return 0;
}
