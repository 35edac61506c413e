// How the bridge answers what a standard module cannot: the vendor attributes as views of standard
// attributes, and the PIN tries record from the token's flags. Pure functions; README.md has the table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11/pkcs11.h"

namespace cv5::bridge {

using Bytes = std::vector<std::uint8_t>;

// Container name of an object with this CKA_ID, without its NUL: the ID itself when it is printable
// ASCII (0x21-0x7E) and does not begin with '#', otherwise '#' and the ID in upper-case hexadecimal.
// An empty ID gives an empty name.
std::string containerNameFromId(const Bytes& id);
// The CKA_ID that reads back as this name (a trailing NUL is ignored); none when no ID does.
std::optional<Bytes> idFromContainerName(const Bytes& name);

// Friendly name of an object with this CKA_LABEL: UTF-16LE with its terminating NUL, as the certificate
// register stores it; a label that is not UTF-8 is read as Windows-1252. An empty label gives no bytes.
Bytes friendlyNameFromLabel(const Bytes& label);
// The CKA_LABEL (UTF-8) that reads back as this friendly name (a terminating NUL is optional); none
// when the bytes are not UTF-16LE text.
std::optional<Bytes> labelFromFriendlyName(const Bytes& friendlyName);

// Byte 1 (SO) and byte 3 (user) of the PIN tries record from the token's flags: locked 0, final try 1,
// otherwise 2, meaning "two or more" (the flags tell no exact count). Other bytes are left alone.
void pinTriesFromFlags(CK_FLAGS tokenFlags, CK_BYTE* record);

// A template with the vendor attributes replaced by the standard ones they map onto.
struct Translated {
    std::vector<CK_ATTRIBUTE> attributes; // points into the caller's template and into storage
    std::vector<Bytes> storage;
    // CKR_OK, or why the template cannot be stored as asked (CKR_ATTRIBUTE_VALUE_INVALID for a name
    // that no standard value reads back as, CKR_TEMPLATE_INCONSISTENT for two values of one attribute).
    CK_RV rv = CKR_OK;
    bool changed = false;
};
// For C_CreateObject, C_CopyObject and C_SetAttributeValue: a container name decides CKA_ID (a CKA_ID
// in the same template is replaced: the objects of a container share both, so grouping holds), a
// friendly name becomes CKA_LABEL.
Translated translateForWrite(const CK_ATTRIBUTE* attrs, CK_ULONG count);
// For C_FindObjectsInit: as for writes, but two different values of one attribute find nothing
// (rv = CKR_TEMPLATE_INCONSISTENT) instead of deciding.
Translated translateForSearch(const CK_ATTRIBUTE* attrs, CK_ULONG count);

bool isVendorAttribute(CK_ATTRIBUTE_TYPE type);

} // namespace cv5::bridge
