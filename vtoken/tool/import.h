// Reading certificates and PKCS#12 files into token object templates shaped
// like the manager's imports (GUID text as CKA_ID and container name).
#pragma once

#include <string>
#include <vector>

#include "vtoken/core/state.h"

namespace cv5::vtoken::tool {

// A fresh GUID in the 36-character upper-case form.
std::string newGuidText();

// Attribute sets (creation templates, not yet built) for the objects of the
// file: one certificate, or private key, public key and certificate. Throws
// Failure/UsageError on unreadable input.
std::vector<AttributeMap> readImportFile(const std::string& path, const std::string& password,
                                         const std::string& labelOverride);

} // namespace cv5::vtoken::tool
