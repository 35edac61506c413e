// A certificate store's ".props" file: whatever it holds reads without fault, and what was read is
// written and read back unchanged.
#include "platform/certstore.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace cv5::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const CertProperties read =
        parseCertProperties(std::string_view(reinterpret_cast<const char*>(data), size));
    if (parseCertProperties(formatCertProperties(read)) != read)
        std::abort();
    return 0;
}
