// The daemon's INI reader (language and autorun files): any bytes, never a crash.
#include "daemon/config/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cv5::daemon::fuzz::parseIniBytes(data, size);
    return 0;
}
