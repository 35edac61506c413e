// The objects of a token and how they group into key containers, plus the small attribute queries of the
// certificate pages. GUI thread only; every query fails at once when the module is not bound.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "manager/token/slot_manager.h"
#include "manager/token/token_object.h"
#include "pkcs11/pkcs11.h"
#include "platform/cert/certcontext.h"

namespace cv5::manager {
enum class KeyUsage { Both = 0, SignatureOnly = 1, ExchangeOnly = 2 };

// Rebuilds record.objects from the token objects visible in g_loginSession. False (and an empty list)
// when the search cannot be started; objects that fail a query are left out.
bool EnumerateObjects(CSlotRecord& record);

// Usage of a key pair from its public key's CKA_ENCRYPT/CKA_VERIFY; SignatureOnly when they cannot be read.
KeyUsage ReadKeyUsage(CK_SLOT_ID slot, CK_OBJECT_HANDLE publicKey);

// CKA_VALUE of the object, read in a session of its own; empty on failure.
std::vector<uint8_t> ReadCertificateValue(CK_SLOT_ID slot, CK_OBJECT_HANDLE certificate);

// A certificate context from the object's CKA_VALUE; none when it cannot be read or decoded.
std::optional<cv5::platform::CertContext> OpenCertificateContext(CK_SLOT_ID slot,
                                                                 CK_OBJECT_HANDLE certificate);
// The reads of a listing's objects, through g_loginSession (the session the catalogue was listed in), each
// in one module call where the value fits: a page of many objects pays per call, not per byte.
// ReadCertificateValue's answer; scratch keeps its room from one value to the next.
std::vector<uint8_t> ReadListedValue(CK_OBJECT_HANDLE object, std::vector<uint8_t>& scratch);
// ReadKeyUsage's answer.
KeyUsage ReadListedKeyUsage(CK_OBJECT_HANDLE publicKey);

// The same through g_loginSession, only for an object whose class is CKO_CERTIFICATE.
std::optional<cv5::platform::CertContext> OpenCheckedCertificateContext(CK_OBJECT_HANDLE object);

} // namespace cv5::manager
