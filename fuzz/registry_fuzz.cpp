// The registry file: whatever parses must serialise and parse again to the same text.
#include "platform/registry_file.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace cv5::platform::regfile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ParseError error;
    auto doc = parse(std::string_view(reinterpret_cast<const char*>(data), size), error);
    if (!doc)
        return 0;
    const std::string text = serialize(*doc);
    ParseError again;
    auto reread = parse(text, again);
    if (!reread || serialize(*reread) != text)
        std::abort();
    return 0;
}
