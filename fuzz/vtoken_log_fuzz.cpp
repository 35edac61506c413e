// The token's state file in its log form. The input is one frame's body, given its length and checksum
// here so that the fuzzer reaches the decoder; whatever decodes must read back the same from a compact
// copy made of its records.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vtoken/core/object_log.h"

using namespace cv5::vtoken;

namespace {
uint64_t fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

void put(Bytes& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The frame in a file of its own, as summaries read their records from one.
std::shared_ptr<const StoredFile> fileOf(const Bytes& data) {
    const int fd = memfd_create("frame", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        std::abort();
    return std::make_shared<const StoredFile>(fd);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes frame;
    put(frame, size, 4);
    frame.insert(frame.end(), data, data + size);
    put(frame, fnv1a(frame.data(), frame.size()), 8);

    // The fault check's walk takes the raw input as a log's body as well as the framed one, and
    // whatever it reads stays inside them.
    for (const Bytes* body : {static_cast<const Bytes*>(&frame), static_cast<const Bytes*>(nullptr)}) {
        const uint8_t* bytes = body ? body->data() : data;
        const size_t n = body ? body->size() : size;
        auto read = [&](uint64_t offset, uint8_t* out, size_t count) {
            if (offset > n || count > n - offset)
                return false;
            if (count)
                std::memcpy(out, bytes + offset, count);
            return true;
        };
        State head;
        lastHead(read, n, head);
    }

    State state;
    LogPosition pos;
    std::string why;
    if (!readFrames(state, frame.data(), frame.size(), pos, fileOf(frame), why)) {
        if (why.empty())
            std::abort(); // every refusal says why
        return 0;
    }
    // A compact copy: the head again, every object's record copied as it is.
    FrameBuilder copy(state);
    Bytes record;
    for (const Token& t : state.tokens) {
        if (t.usedMemory() > t.totalMemory)
            std::abort();
        t.objects.forEach([&](const Object& o) {
            Object whole;
            if (!loadRecord(o, record) || !loadObject(o, whole) || whole.size() != o.size())
                std::abort();
            copy.putRecord(record);
        });
    }
    const Bytes again = copy.finish();
    State reread;
    LogPosition pos2;
    if (!readFrames(reread, again.data(), again.size(), pos2, fileOf(again), why) ||
        pos2.end != again.size() || reread.tokens.size() != state.tokens.size())
        std::abort();
    for (size_t i = 0; i < state.tokens.size(); ++i)
        if (reread.tokens[i].objects.handles() != state.tokens[i].objects.handles() ||
            reread.tokens[i].usedMemory() != state.tokens[i].usedMemory())
            std::abort();
    return 0;
}
