// The daemon's language file as its language pack loads it: encoding, parsing, the required entries and
// every text the daemon looks up, used as a format.
#include "daemon/config/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cv5::daemon::fuzz::loadLanguagePack(data, size);
    return 0;
}
