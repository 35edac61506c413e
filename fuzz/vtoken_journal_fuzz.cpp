// The token's event journal as a reader finds it on disk (any length, any bytes), then appended to.
#include "vtoken/core/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace cv5::vtoken;

namespace {
std::string g_file;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A memory-backed folder where there is one: every input is written to the file.
    char shm[] = "/dev/shm/cv5-fuzz-XXXXXX";
    char tmp[] = "/tmp/cv5-fuzz-XXXXXX";
    const char* dir = mkdtemp(shm);
    if (!dir)
        dir = mkdtemp(tmp);
    if (!dir)
        std::abort();
    g_file = std::string(dir) + "/events";
    static const std::string folder = dir;
    std::atexit([] { std::filesystem::remove_all(folder); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    close(fd);

    Journal journal(g_file);
    if (!journal.open())
        std::abort();
    uint64_t offset = 0;
    for (auto batch = journal.read(offset, 3); !batch.empty(); batch = journal.read(offset, 3)) {
    }
    if (offset != journal.end())
        std::abort();
    if (!journal.append({Event{0, 1, 1, 0, false}}))
        std::abort();
    const auto tail = journal.read(offset);
    if (tail.size() != 1 || tail[0].seq != offset / Journal::kRecordSize)
        std::abort();
    return 0;
}
