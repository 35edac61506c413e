// The token's state file. The input is the body between the magic and the checksum, so that the
// fuzzer reaches the decoder rather than the checksum test; whatever decodes must encode back to the
// same bytes.
#include "vtoken/core/state.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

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
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kMagic[8] = {'C', 'V', '5', 'V', 'T', 'O', 'K', 'N'};
    Bytes file(kMagic, kMagic + 8);
    file.insert(file.end(), data, data + size);
    const uint64_t sum = fnv1a(file.data(), file.size());
    for (int i = 0; i < 8; ++i)
        file.push_back(static_cast<uint8_t>(sum >> (8 * i)));

    std::string why;
    const auto state = decodeState(file, &why);
    if (!state) {
        if (why.empty())
            std::abort(); // every refusal says why
        return 0;
    }
    const auto again = decodeState(encodeState(*state));
    if (!again || encodeState(*again) != encodeState(*state))
        std::abort();
    return 0;
}
