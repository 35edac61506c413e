#pragma once
// Single instance and registered messages between the programs of one user.
//
// NamedMutex: an exclusive flock on "<runtimeDir>/mutex-<name>.lock". The lock dies with its holder,
// so a crashed program never blocks the next start.
//
// A socket's path must fit the 108 bytes of a socket address: a receiver whose path would not fit is
// not valid and says so (failure()); the caller refuses to run without it rather than run unreachable.
//
// Registered messages: registerMessage() gives every program the same id for a name (0xC000..0xFFFF,
// names compared without regard to ASCII case). A receiver listens on its own datagram socket in the
// private folder "<runtimeDir>/msg-<name>/"; broadcastMessage() sends one fixed frame to every socket
// there. Receivers drop frames from other users (the kernel-supplied sender credentials are checked)
// and frames that are not well formed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv5::platform {

class NamedMutex {
public:
    // Names are compared exactly (case-sensitively), as kernel object names are.
    explicit NamedMutex(std::string_view name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // This object holds the lock.
    bool owned() const { return fd_ >= 0; }
    // Another process (or another NamedMutex in this one) holds it: ERROR_ALREADY_EXISTS.
    bool alreadyExisted() const { return alreadyExisted_; }
    // Neither: the runtime folder is unusable or the lock file could not be made; errorNumber() is the
    // errno and failure() says what went wrong, naming the folder. Not "another instance runs".
    bool failed() const { return !owned() && !alreadyExisted_; }
    int errorNumber() const { return error_; }
    const std::string& failure() const { return failure_; }

private:
    int fd_ = -1;
    bool alreadyExisted_ = false;
    int error_ = 0;
    std::string failure_;
};

// Same name, same id in every process; 0 for an empty name (registration fails).
std::uint32_t registerMessage(std::string_view name);

struct InstanceMessage {
    std::uint32_t id = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    std::int32_t senderPid = 0;
};

// Sends the message to every receiver of the name (stale sockets of ended receivers are removed).
// Returns the number of receivers reached, or -1 when the name is empty or the folder is not ours.
int broadcastMessage(std::string_view name, std::uint64_t wParam, std::int64_t lParam);

class InstanceReceiver {
public:
    explicit InstanceReceiver(std::string_view name);
    ~InstanceReceiver();
    InstanceReceiver(const InstanceReceiver&) = delete;
    InstanceReceiver& operator=(const InstanceReceiver&) = delete;

    bool isValid() const { return fd_ >= 0; }
    // Why the receiver is not valid (names the folder or socket path); empty when it is.
    const std::string& failure() const { return failure_; }
    std::uint32_t messageId() const { return id_; }
    // Readable when a frame may be waiting (for QSocketNotifier).
    int fileDescriptor() const { return fd_; }
    // Non-blocking: takes the next accepted message; frames from other users are dropped on the way.
    bool readMessage(InstanceMessage& out);
    // Waits up to timeout for an accepted message.
    bool waitMessage(InstanceMessage& out, std::chrono::milliseconds timeout);
    // Frames refused so far (other user, wrong size or id).
    int droppedCount() const { return dropped_; }
    const std::filesystem::path& socketPath() const { return path_; }

private:
    int fd_ = -1;
    std::uint32_t id_ = 0;
    int dropped_ = 0;
    std::filesystem::path path_;
    std::string failure_;
};

// The folder of a message name's receivers (for tests and diagnostics).
std::filesystem::path messageFolder(std::string_view name);

// The frame one broadcast sends to each receiver (exposed for tests that play a foreign sender).
std::string encodeInstanceFrame(std::uint32_t id, std::uint64_t wParam, std::int64_t lParam);

} // namespace cv5::platform
