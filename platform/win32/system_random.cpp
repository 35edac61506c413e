#include "platform/system_random.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

namespace cv5::platform {

bool systemRandomBytes(unsigned char* out, std::size_t n) {
    return BCRYPT_SUCCESS(
        BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

} // namespace cv5::platform
