/*
 * Decides which PKCS #11 attributes each object class may carry, fills in the defaults and derived
 * values of a new object, and judges later attribute changes and which stored values must stay
 * hidden. normalizeValue first brings a caller's raw value into stored form (CK_ULONG in native
 * byte order, one-byte booleans). buildObject then checks a whole template against allowedFor and
 * the key-type rules, adding defaults with setDefault and overwriting the attributes the token
 * decides itself. checkSettable guards a later change to one attribute of an existing object, and
 * isSensitive tells which values are not to be read out. The named-curve table backs both the EC
 * parameter checks and the curve lookups by name.
 */
#include "vtoken/core/templates.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "pkcs11/vendor.h"

namespace cv5::vtoken {

namespace {

// Linear search over a short list built at each call.
bool among(CK_ATTRIBUTE_TYPE type, std::initializer_list<CK_ATTRIBUTE_TYPE> list) {
    return std::find(list.begin(), list.end(), type) != list.end();
}

// Attributes any class accepts; allowedFor checks these before it looks at the class.
bool commonAttribute(CK_ATTRIBUTE_TYPE t) {
    return among(t, {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_VENDOR_CONTAINER_NAME,
                     CKA_VENDOR_FRIENDLY_NAME});
}

// Attributes shared by the three key classes.
bool keyAttribute(CK_ATTRIBUTE_TYPE t) {
    return among(t, {CKA_KEY_TYPE, CKA_ID, CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_LOCAL,
                     CKA_KEY_GEN_MECHANISM});
}

// The RSA private values: a private key may carry them, neverSettable makes them read-only
// afterwards, and isSensitive hides them on a guarded key.
bool rsaPrivatePart(CK_ATTRIBUTE_TYPE t) {
    return among(
        t, {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT});
}

// Whether a template or a change may name type for an object of class cls. A common attribute
// passes for any class; anything else passes only when it is listed for that class. An unknown
// class accepts nothing beyond the common set.
bool allowedFor(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE t) {
    if (commonAttribute(t))
        return true;
    switch (cls) {
    case CKO_DATA:
        return among(t, {CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE});
    case CKO_CERTIFICATE:
        return among(t, {CKA_CERTIFICATE_TYPE, CKA_TRUSTED, CKA_CERTIFICATE_CATEGORY, CKA_CHECK_VALUE,
                         CKA_START_DATE, CKA_END_DATE, CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER,
                         CKA_VALUE, CKA_URL, CKA_HASH_OF_SUBJECT_PUBLIC_KEY, CKA_HASH_OF_ISSUER_PUBLIC_KEY,
                         CKA_JAVA_MIDP_SECURITY_DOMAIN});
    case CKO_PUBLIC_KEY:
        return keyAttribute(t) ||
               among(t, {CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_TRUSTED,
                         CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_EC_POINT});
    case CKO_PRIVATE_KEY:
        return keyAttribute(t) || rsaPrivatePart(t) || among(t, {CKA_EC_PARAMS, CKA_VALUE}) ||
               among(t, {CKA_SUBJECT, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP,
                         CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_WRAP_WITH_TRUSTED,
                         CKA_ALWAYS_AUTHENTICATE, CKA_MODULUS, CKA_PUBLIC_EXPONENT});
    case CKO_SECRET_KEY:
        return keyAttribute(t) ||
               among(t, {CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP,
                         CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_VALUE,
                         CKA_VALUE_LEN, CKA_CHECK_VALUE, CKA_TRUSTED, CKA_WRAP_WITH_TRUSTED});
    default:
        return false;
    }
}

// Attributes the token computes or that fix an object's identity.
bool neverSettable(CK_ATTRIBUTE_TYPE t) {
    return among(t, {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE, CKA_CERTIFICATE_TYPE, CKA_LOCAL,
                     CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_KEY_GEN_MECHANISM, CKA_MODULUS,
                     CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_VALUE_LEN, CKA_MODIFIABLE, CKA_EC_PARAMS,
                     CKA_EC_POINT}) ||
           rsaPrivatePart(t);
}

// emplace leaves an entry already in the map untouched, so a value the caller gave wins over the
// default. The attributes the token decides itself are written with operator[] instead.
void setDefault(AttributeMap& attrs, CK_ATTRIBUTE_TYPE t, Bytes value) {
    attrs.emplace(t, std::move(value));
}

} // namespace

namespace {

struct NamedCurve {
    const char* name;  // NIST
    const char* group; // OpenSSL's
    size_t bytes;
    Bytes oid; // DER of the OBJECT IDENTIFIER
};

// Each row ties a NIST name and an OpenSSL group name to the field size in bytes and to the exact
// DER that CKA_EC_PARAMS must hold.
const NamedCurve kNamedCurves[] = {
    {"P-224", "secp224r1", 28, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x21}},
    {"P-256", "prime256v1", 32, {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}},
    {"P-384", "secp384r1", 48, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22}},
    {"P-521", "secp521r1", 66, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23}},
};

} // namespace

// Accepts either naming; an unknown group gives an empty result rather than an error.
Bytes ecParamsOfCurve(std::string_view group) {
    for (const auto& c : kNamedCurves)
        if (group == c.name || group == c.group)
            return c.oid;
    return {};
}

bool ecCurveOffered(const Bytes& params) {
    return ecCurveName(params, nullptr) != nullptr;
}

// Matches the DER byte for byte, so parameters in any other encoding are not recognised.
// fieldBytes is filled only on a match and only when it is non-null.
const char* ecCurveName(const Bytes& params, size_t* fieldBytes) {
    for (const auto& c : kNamedCurves)
        if (c.oid == params) {
            if (fieldBytes)
                *fieldBytes = c.bytes;
            return c.name;
        }
    return nullptr;
}

// Wraps a raw point in a DER OCTET STRING: tag 0x04, length, then the bytes. A 65-byte P-256 point
// gives 04 41 followed by the point, 67 bytes in all.
Bytes ecPointOctetString(const Bytes& point) {
    // P-521's point (133 bytes) needs the long length form.
    Bytes out{0x04};
    if (point.size() >= 0x80)
        out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(point.size()));
    out.insert(out.end(), point.begin(), point.end());
    return out;
}

// Exact lengths per key type. A generic secret may be any size from 1 to kMaxSecretBytes, and
// every other key type is refused.
bool secretLengthFits(CK_KEY_TYPE type, size_t bytes) {
    switch (type) {
    case CKK_AES:
        return bytes == 16 || bytes == 24 || bytes == 32;
    case CKK_DES3:
        return bytes == 24;
    case CKK_DES:
        return bytes == 8;
    case CKK_GENERIC_SECRET:
        return bytes >= 1 && bytes <= kMaxSecretBytes;
    default:
        return false;
    }
}

// This list and the boolean list below decide the value size normalizeValue demands.
bool isUlongAttribute(CK_ATTRIBUTE_TYPE t) {
    return among(t, {CKA_CLASS, CKA_KEY_TYPE, CKA_CERTIFICATE_TYPE, CKA_MODULUS_BITS, CKA_VALUE_BITS,
                     CKA_VALUE_LEN, CKA_KEY_GEN_MECHANISM, CKA_CERTIFICATE_CATEGORY,
                     CKA_JAVA_MIDP_SECURITY_DOMAIN});
}

bool isBoolAttribute(CK_ATTRIBUTE_TYPE t) {
    return among(t, {CKA_TOKEN,
                     CKA_PRIVATE,
                     CKA_MODIFIABLE,
                     CKA_TRUSTED,
                     CKA_SENSITIVE,
                     CKA_ENCRYPT,
                     CKA_DECRYPT,
                     CKA_WRAP,
                     CKA_UNWRAP,
                     CKA_SIGN,
                     CKA_SIGN_RECOVER,
                     CKA_VERIFY,
                     CKA_VERIFY_RECOVER,
                     CKA_DERIVE,
                     CKA_EXTRACTABLE,
                     CKA_LOCAL,
                     CKA_NEVER_EXTRACTABLE,
                     CKA_ALWAYS_SENSITIVE,
                     CKA_ALWAYS_AUTHENTICATE,
                     CKA_WRAP_WITH_TRUSTED});
}

Bytes ulongBytes(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Converts a caller's value into stored form. A CK_ULONG attribute given as 4 bytes is widened, so
// with an 8-byte CK_ULONG both 4 and 8 bytes are accepted and stored as 8. A boolean must be
// exactly one byte, and everything else is copied as given. A non-zero length with a null pointer
// is refused before anything is read.
CK_RV normalizeValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length, Bytes& out) {
    if (length > 0 && value == nullptr)
        return CKR_ARGUMENTS_BAD;
    const auto* p = static_cast<const uint8_t*>(value);
    if (isUlongAttribute(type)) {
        if (length == sizeof(CK_ULONG)) {
            out.assign(p, p + length);
            return CKR_OK;
        }
        // Reached only when CK_ULONG is not 4 bytes wide, because the test above already took that
        // case.
        if (length == sizeof(uint32_t)) {
            uint32_t v32;
            std::memcpy(&v32, p, sizeof v32);
            out = ulongBytes(v32);
            return CKR_OK;
        }
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (isBoolAttribute(type) && length != 1)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    out.assign(p, p + length);
    return CKR_OK;
}

// Significant bits of a big-endian unsigned value, with leading zero bytes skipped. For {0x00,
// 0x01, 0x00}, i = 1, then (3 - 1 - 1) * 8 = 8, plus 1 for the top byte 0x01, gives 9. An empty or
// all-zero value gives 0.
uint32_t bitLength(const Bytes& value) {
    size_t i = 0;
    while (i < value.size() && value[i] == 0)
        ++i;
    if (i == value.size())
        return 0;
    uint32_t bits = static_cast<uint32_t>((value.size() - i - 1) * 8);
    for (uint8_t top = value[i]; top; top >>= 1)
        ++bits;
    return bits;
}

// Vendor kind for the three classes that have one; 0 for every other class.
uint32_t objectKind(CK_OBJECT_CLASS cls) {
    switch (cls) {
    case CKO_CERTIFICATE:
        return CV5_OBJECT_KIND_CERTIFICATE;
    case CKO_PUBLIC_KEY:
        return CV5_OBJECT_KIND_PUBLIC_KEY;
    case CKO_PRIVATE_KEY:
        return CV5_OBJECT_KIND_PRIVATE_KEY;
    default:
        return 0;
    }
}

// Builds the stored attributes of a new object from given; out is meaningful only on CKR_OK.
// Checks run in this order: class present and known, every attribute allowed for the class, then
// the class's own rules. A stray attribute is therefore reported before a missing one.
CK_RV buildObject(const AttributeMap& given, uint32_t maxRsaBits, AttributeMap& out) {
    Object probe{0, given};
    auto clsIt = given.find(CKA_CLASS);
    if (clsIt == given.end())
        return CKR_TEMPLATE_INCOMPLETE;
    const CK_OBJECT_CLASS cls = probe.objectClass();
    if (!among(cls, {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_SECRET_KEY}))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    for (const auto& [type, value] : given)
        if (!allowedFor(cls, type))
            return CKR_ATTRIBUTE_TYPE_INVALID;
    out = given;
    // Defaults shared by all classes. A private or secret key is private unless the template says
    // otherwise.
    setDefault(out, CKA_TOKEN, boolBytes(false));
    const bool secretByDefault = cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
    setDefault(out, CKA_PRIVATE, boolBytes(secretByDefault));
    setDefault(out, CKA_MODIFIABLE, boolBytes(true));
    setDefault(out, CKA_LABEL, {});

    switch (cls) {
    case CKO_DATA:
        setDefault(out, CKA_APPLICATION, {});
        setDefault(out, CKA_VALUE, {});
        break;
    case CKO_CERTIFICATE: {
        setDefault(out, CKA_CERTIFICATE_TYPE, ulongBytes(CKC_X_509));
        // Checked after the default is set, so only X.509 passes. The ~0UL fallback matches no
        // certificate type and is refused as well.
        if (Object{0, out}.ulong(CKA_CERTIFICATE_TYPE, ~0UL) != CKC_X_509)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (!out.count(CKA_VALUE) || out[CKA_VALUE].empty())
            return CKR_TEMPLATE_INCOMPLETE;
        setDefault(out, CKA_TRUSTED, boolBytes(false));
        setDefault(out, CKA_CERTIFICATE_CATEGORY, ulongBytes(0));
        for (auto t : {CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER})
            setDefault(out, t, {});
        break;
    }
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
    case CKO_SECRET_KEY: {
        if (!out.count(CKA_KEY_TYPE))
            return CKR_TEMPLATE_INCOMPLETE;
        const CK_KEY_TYPE keyType = Object{0, out}.ulong(CKA_KEY_TYPE, ~0UL);
        for (auto t : {CKA_ID, CKA_START_DATE, CKA_END_DATE})
            setDefault(out, t, {});
        setDefault(out, CKA_DERIVE, boolBytes(false));
        // Written over whatever the template held. An object built here was imported, not
        // generated on the token, so it is not local and its generation mechanism is unknown.
        out[CKA_LOCAL] = boolBytes(false);
        out[CKA_KEY_GEN_MECHANISM] = ulongBytes(CK_UNAVAILABLE_INFORMATION);
        if (cls == CKO_SECRET_KEY) {
            if (!among(keyType, {CKK_GENERIC_SECRET, CKK_DES, CKK_DES3, CKK_AES}))
                return CKR_KEY_TYPE_INCONSISTENT;
            if (!out.count(CKA_VALUE) || out[CKA_VALUE].empty())
                return CKR_TEMPLATE_INCOMPLETE;
            const size_t length = out[CKA_VALUE].size();
            if (!secretLengthFits(keyType, length))
                return CKR_ATTRIBUTE_VALUE_INVALID;
            // The length follows from the value; a different one given beside it contradicts it.
            if (given.count(CKA_VALUE_LEN) && Object{0, given}.ulong(CKA_VALUE_LEN, 0) != length)
                return CKR_TEMPLATE_INCONSISTENT;
            // For example, a 32-byte AES value stores CKA_VALUE_LEN 32; a template that also gave
            // 16 was refused just above.
            out[CKA_VALUE_LEN] = ulongBytes(length);
        } else if (keyType == CKK_EC) {
            // Named curves only: P-224, P-256, P-384 and P-521 by their OIDs.
            const CK_ATTRIBUTE_TYPE required = cls == CKO_PUBLIC_KEY ? CKA_EC_POINT : CKA_VALUE;
            if (!out.count(CKA_EC_PARAMS) || !out.count(required) || out[required].empty())
                return CKR_TEMPLATE_INCOMPLETE;
            // ecCurveOffered compares the DER exactly against the table, so an OID outside it
            // fails here.
            if (!ecCurveOffered(out[CKA_EC_PARAMS]))
                return CKR_CURVE_NOT_SUPPORTED;
            setDefault(out, CKA_SUBJECT, {});
            if (cls == CKO_PUBLIC_KEY) {
                for (auto t : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_TRUSTED})
                    setDefault(out, t, boolBytes(false));
            } else {
                for (auto t : {CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_WRAP_WITH_TRUSTED,
                               CKA_ALWAYS_AUTHENTICATE})
                    setDefault(out, t, boolBytes(false));
            }
        } else {
            if (keyType != CKK_RSA)
                return CKR_KEY_TYPE_INCONSISTENT;
            const CK_ATTRIBUTE_TYPE required =
                cls == CKO_PUBLIC_KEY ? CKA_PUBLIC_EXPONENT : CKA_PRIVATE_EXPONENT;
            if (!out.count(CKA_MODULUS) || !out.count(required))
                return CKR_TEMPLATE_INCOMPLETE;
            // The range check rests on significant bits, so a 2048-bit modulus sent with a leading
            // 0x00 byte still counts as 2048. An empty modulus counts as 0 bits.
            const uint32_t bits = bitLength(out[CKA_MODULUS]);
            if (bits < kMinRsaBits || bits > maxRsaBits)
                return CKR_KEY_SIZE_RANGE;
            setDefault(out, CKA_SUBJECT, {});
            if (cls == CKO_PUBLIC_KEY) {
                // Only the public key gets CKA_MODULUS_BITS, computed from the modulus; allowedFor
                // does not accept it on a private key.
                out[CKA_MODULUS_BITS] = ulongBytes(bits);
                for (auto t : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_TRUSTED})
                    setDefault(out, t, boolBytes(false));
            } else {
                for (auto t : {CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_WRAP_WITH_TRUSTED,
                               CKA_ALWAYS_AUTHENTICATE})
                    setDefault(out, t, boolBytes(false));
            }
        }
        // Private and secret keys default to sensitive and unextractable.
        if (cls != CKO_PUBLIC_KEY) {
            setDefault(out, CKA_SENSITIVE, boolBytes(true));
            setDefault(out, CKA_EXTRACTABLE, boolBytes(false));
            if (cls == CKO_SECRET_KEY)
                for (auto t : {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP})
                    setDefault(out, t, boolBytes(false));
            // The key existed outside the token before: it was never guaranteed secret.
            out[CKA_ALWAYS_SENSITIVE] = boolBytes(false);
            out[CKA_NEVER_EXTRACTABLE] = boolBytes(false);
        }
        break;
    }
    }
    return CKR_OK;
}

// Judges one attribute change on an existing object. The class check comes first, so an attribute
// foreign to the class gives CKR_ATTRIBUTE_TYPE_INVALID even on an unmodifiable object.
CK_RV checkSettable(const Object& obj, CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    const CK_OBJECT_CLASS cls = obj.objectClass();
    if (!allowedFor(cls, type))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (!obj.flag(CKA_MODIFIABLE, true) || neverSettable(type))
        return CKR_ATTRIBUTE_READ_ONLY;
    // Only a data object's value can be replaced; a key's or certificate's value stays as built.
    if (type == CKA_VALUE && cls != CKO_DATA)
        return CKR_ATTRIBUTE_READ_ONLY;
    // A sensitive key stays sensitive, an unextractable one unextractable.
    if (type == CKA_SENSITIVE && obj.flag(CKA_SENSITIVE, false) && !value.empty() && value[0] == CK_FALSE)
        return CKR_ATTRIBUTE_READ_ONLY;
    // The one-way rule: CKA_EXTRACTABLE may still be cleared, but once cleared it cannot be set
    // again.
    if (type == CKA_EXTRACTABLE && !obj.flag(CKA_EXTRACTABLE, true) && !value.empty() && value[0] != CK_FALSE)
        return CKR_ATTRIBUTE_READ_ONLY;
    return CKR_OK;
}

// Whether reading type from obj must be refused. A private or secret key that is sensitive or
// unextractable hides its secret values: RSA private parts and CKA_VALUE for a private key,
// CKA_VALUE alone for a secret key. Public keys, certificates and data objects hide nothing.
bool isSensitive(const Object& obj, CK_ATTRIBUTE_TYPE type) {
    const CK_OBJECT_CLASS cls = obj.objectClass();
    const bool guarded = obj.flag(CKA_SENSITIVE, false) || !obj.flag(CKA_EXTRACTABLE, true);
    if (cls == CKO_PRIVATE_KEY)
        return guarded && (rsaPrivatePart(type) || type == CKA_VALUE);
    if (cls == CKO_SECRET_KEY)
        return guarded && type == CKA_VALUE;
    return false;
}

} // namespace cv5::vtoken
