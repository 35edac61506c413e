// Identifiers an import writes: the container name and the CKA_ID values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv5::manager {
namespace import {

// A fresh GUID in the 36-character upper-case form; empty when no GUID can be made.
std::string NewContainerName();

// CKA_ID of a PKCS#12 import: a fresh GUID text, no NUL.
std::optional<std::vector<std::uint8_t>> newKeyPairId();

// CKA_ID of a single certificate: a fixed GUID text followed by the bytes of a fresh GUID (in its
// in-memory layout) up to its first zero byte, so that every such certificate is a container of its own.
// The GUID is drawn without zero bytes, so the id always carries all 16 of them.
std::optional<std::vector<std::uint8_t>> newCertificateId();

} // namespace import

using cv5::manager::import::NewContainerName;

} // namespace cv5::manager
