// The daemon's registry values ("Path", "Version", "http", "LanguageId", "SettingsFileKey") as both
// editions read them from the machine's registry file.
#include "daemon/config/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cv5::daemon::fuzz::readRegistryValues(data, size);
    return 0;
}
