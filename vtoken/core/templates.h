// The attribute rules of the token's object classes: which attributes each
// class takes, their value shapes, defaults, size limits and sensitivity.
#pragma once

#include <string_view>

#include "vtoken/core/state.h"

namespace cv5::vtoken {

// The longest generic secret the token holds.
inline constexpr size_t kMaxSecretBytes = 512;

// CKA_EC_PARAMS (the DER OID) of a curve the token takes, by OpenSSL's group name (or its NIST
// name); empty for others.
Bytes ecParamsOfCurve(std::string_view group);
bool ecCurveOffered(const Bytes& params);
// The NIST name of the curve of CKA_EC_PARAMS (as OpenSSL takes it) and its field size in bytes;
// null for a curve the token does not take.
const char* ecCurveName(const Bytes& params, size_t* fieldBytes);
// CKA_EC_POINT's form: the uncompressed point in a DER OCTET STRING.
Bytes ecPointOctetString(const Bytes& point);

// Whether a secret key of this type may have a value of this many bytes.
bool secretLengthFits(CK_KEY_TYPE type, size_t bytes);

bool isUlongAttribute(CK_ATTRIBUTE_TYPE type);
bool isBoolAttribute(CK_ATTRIBUTE_TYPE type);

// A value as given by a caller, in stored form: CK_ULONG values may come as 4
// or 8 bytes and are stored as sizeof(CK_ULONG); booleans must be one byte.
CK_RV normalizeValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length, Bytes& out);

// Turns a creation template (already normalised) into the stored attributes
// of a new token object: class rules, required attributes, defaults, RSA size.
CK_RV buildObject(const AttributeMap& given, uint32_t maxRsaBits, AttributeMap& out);

// Whether C_SetAttributeValue may change type on obj.
CK_RV checkSettable(const Object& obj, CK_ATTRIBUTE_TYPE type, const Bytes& value);

// Values that never leave the token (private key parts, secret values).
bool isSensitive(const Object& obj, CK_ATTRIBUTE_TYPE type);

// The object kind of the saving events: 1 certificate, 2 public key, 3 private key, else 0.
uint32_t objectKind(CK_OBJECT_CLASS cls);

// Bits of a big-endian unsigned integer, leading zero bytes ignored.
uint32_t bitLength(const Bytes& value);

Bytes ulongBytes(CK_ULONG v);
inline Bytes boolBytes(bool v) {
    return Bytes{static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)};
}

} // namespace cv5::vtoken
