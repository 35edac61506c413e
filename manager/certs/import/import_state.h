// Process-wide import flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace cv5::manager {
// Set by every OK of the import dialog that reaches a result, cleared by Cancel; the certificate page
// rebuilds its tree after the dialog when it is set.
extern std::atomic<bool> g_importAttempted;
// Set when the certificate of an import is already on the token; cleared at the start of every duplicate
// check and by the dialog once it has read it.
extern std::atomic<bool> g_importDuplicate;

// DER values of the certificates on the token, as the certificate page hands them over.
using TokenCertificateList = std::vector<std::vector<std::uint8_t>>;

} // namespace cv5::manager
