// The daemon's settings file: deciphering, padding, parsing and the settings table, and the
// language-file texts used as formats.
#include "daemon/config/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cv5::daemon::fuzz::decipherSettingsBuffer(data, size);
    cv5::daemon::fuzz::formatLanguageText(data, size);
    return 0;
}
