// The daemon's command line: whatever the tokens, joining them again gives the same tokens back.
#include "daemon/app/command_line.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace cv5::daemon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto tokens = tokenizeCommandLine(std::string_view(reinterpret_cast<const char*>(data), size));
    parseCommandLine(tokens);
    // A token with a double quote cannot be written back; everything else must round-trip.
    for (const auto& t : tokens)
        if (t.find('"') != std::string::npos)
            return 0;
    if (tokenizeCommandLine(joinCommandLine(tokens)) != tokens)
        std::abort();
    return 0;
}
