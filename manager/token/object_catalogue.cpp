#include "manager/token/object_catalogue.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/objects.h"
#include "pkcs11/session_guard.h"
#include "pkcs11/vendor.h"

namespace cv5::manager {

using pkcs11::SessionGuard;

namespace {

// Room for a label, id or container name in the first call; a longer one is read the two-call way.
constexpr CK_ULONG kShortValue = 256;
constexpr std::size_t kFindBatch = 256;
// First room for a certificate's value; the scratch buffer grows to the largest value met.
constexpr std::size_t kValueRoom = 4096;
// Room for a CK_BBOOL, also when a module stores it wider.
constexpr CK_ULONG kFlagRoom = 8;

CK_FUNCTION_LIST* functions() {
    return CTokenModule::instance().functionList();
}

bool readAttributes(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    std::vector<CK_ATTRIBUTE>& tmpl, std::vector<std::vector<uint8_t>>& values,
                    bool allowEmpty) {
    return cv5::pkcs11::readAttributes(fl, session, object, tmpl, values, allowEmpty) == CKR_OK;
}

std::string textUpToNul(const std::vector<uint8_t>& value) {
    const auto* chars = reinterpret_cast<const char*>(value.data());
    return std::string(chars, strnlen(chars, value.size()));
}

bool readClass(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
               CK_OBJECT_CLASS& cls) {
    return cv5::pkcs11::readObjectClass(fl, session, object, cls) == CKR_OK;
}

// Appends the entry for one object, or nothing when a query fails.
void recordObject(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                  CK_OBJECT_CLASS cls, CSlotRecord& record) {
    record.setSession(session);
    CTokenObject entry;
    entry.handle = object;
    entry.objectClass = cls;
    std::vector<std::vector<uint8_t>> values;
    if (cls == CKO_DATA) {
        std::vector<CK_ATTRIBUTE> tmpl{{CKA_LABEL, nullptr, 0}};
        if (!readAttributes(fl, session, object, tmpl, values, true))
            return;
        entry.label = textUpToNul(values[0]);
    } else {
        // Fails for objects without a container name: they are not ours and stay out of the catalogue.
        std::vector<CK_ATTRIBUTE> tmpl{
            {CKA_VENDOR_CONTAINER_NAME, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}};
        if (!readAttributes(fl, session, object, tmpl, values, true))
            return;
        entry.containerName = std::move(values[0]);
        entry.label = textUpToNul(values[1]);
        entry.id = std::move(values[2]);
    }
    record.objects.push_back(std::move(entry));
}

KeyUsage usageFrom(bool encrypt, bool verify) {
    if (!encrypt)
        return KeyUsage::SignatureOnly;
    return verify ? KeyUsage::Both : KeyUsage::ExchangeOnly;
}

bool isListed(CK_OBJECT_CLASS cls) {
    return cls == CKO_DATA || cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
}

// The class as the two-call read gives it: the low 32 bits, which hold every class we handle.
CK_OBJECT_CLASS classFrom(const uint8_t* bytes, CK_ULONG length) {
    uint32_t low = 0;
    std::memcpy(&low, bytes, std::min<std::size_t>(sizeof low, length));
    return low;
}

// The entry of one object from a single call with room for the usual lengths. False when that call does
// not give everything (an attribute the object lacks, a value longer than the room): the caller then reads
// it the two-call way, which decides what such an object becomes.
bool recordAtOnce(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                  CSlotRecord& record) {
    std::array<uint8_t, sizeof(CK_ULONG)> cls{};
    std::array<std::array<uint8_t, kShortValue>, 3> text{};
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, cls.data(), cls.size()},
                           {CKA_VENDOR_CONTAINER_NAME, text[0].data(), kShortValue},
                           {CKA_LABEL, text[1].data(), kShortValue},
                           {CKA_ID, text[2].data(), kShortValue}};
    if (fl->C_GetAttributeValue(session, object, tmpl, std::size(tmpl)) != CKR_OK)
        return false;
    for (const CK_ATTRIBUTE& a : tmpl)
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > kShortValue)
            return false;
    if (tmpl[0].ulValueLen == 0 || tmpl[0].ulValueLen > cls.size())
        return false;
    const CK_OBJECT_CLASS objectClass = classFrom(cls.data(), tmpl[0].ulValueLen);
    if (!isListed(objectClass))
        return true;
    record.setSession(session);
    CTokenObject entry;
    entry.handle = object;
    entry.objectClass = objectClass;
    auto bytes = [&](int i) {
        return std::vector<uint8_t>(text[i - 1].begin(), text[i - 1].begin() + tmpl[i].ulValueLen);
    };
    entry.label = textUpToNul(bytes(2));
    // A data object has neither: its own container name or id, if any, is not looked at.
    if (objectClass != CKO_DATA) {
        entry.containerName = bytes(1);
        entry.id = bytes(3);
    }
    record.objects.push_back(std::move(entry));
    return true;
}

} // namespace

bool EnumerateObjects(CSlotRecord& record) {
    record.objects.clear();
    CK_FUNCTION_LIST* fl = functions();
    const CK_SESSION_HANDLE session = g_loginSession.load();
    if (!fl || session == CK_INVALID_HANDLE)
        return false;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE onTokenOnly{CKA_TOKEN, &onToken, 1};
    cv5::pkcs11::FindGuard search(fl, session);
    if (search.begin(&onTokenOnly, 1) != CKR_OK)
        return false;
    // Handles in batches, each object's entry in one call where it can be: on a large token the module's
    // cost per call, not per byte, is what the list costs.
    std::array<CK_OBJECT_HANDLE, kFindBatch> found{};
    CK_ULONG count = 0;
    while (fl->C_FindObjects(session, found.data(), found.size(), &count) == CKR_OK && count > 0) {
        for (CK_ULONG i = 0; i < std::min<CK_ULONG>(count, found.size()); ++i) {
            const CK_OBJECT_HANDLE object = found[i];
            if (recordAtOnce(fl, session, object, record))
                continue;
            CK_OBJECT_CLASS cls = 0;
            if (!readClass(fl, session, object, cls))
                continue;
            // Secret keys and vendor classes are not shown.
            if (isListed(cls))
                recordObject(fl, session, object, cls, record);
        }
    }
    return true;
}

KeyUsage ReadKeyUsage(CK_SLOT_ID slot, CK_OBJECT_HANDLE publicKey) {
    CK_FUNCTION_LIST* fl = functions();
    if (!fl || !CSlotManager::instance().find(slot))
        return KeyUsage::SignatureOnly;
    auto [rv, session] = SessionGuard::open(fl, slot);
    if (rv != CKR_OK)
        return KeyUsage::SignatureOnly;
    std::vector<CK_ATTRIBUTE> tmpl{{CKA_ENCRYPT, nullptr, 0}, {CKA_VERIFY, nullptr, 0}};
    std::vector<std::vector<uint8_t>> values;
    if (!readAttributes(fl, session.get(), publicKey, tmpl, values, false))
        return KeyUsage::SignatureOnly;
    return usageFrom(values[0][0] != 0, values[1][0] != 0);
}

std::vector<uint8_t> ReadCertificateValue(CK_SLOT_ID slot, CK_OBJECT_HANDLE certificate) {
    CK_FUNCTION_LIST* fl = functions();
    if (!fl)
        return {};
    auto [rv, session] = SessionGuard::open(fl, slot);
    if (rv != CKR_OK)
        return {};
    std::vector<CK_ATTRIBUTE> tmpl{{CKA_VALUE, nullptr, 0}};
    std::vector<std::vector<uint8_t>> values;
    if (!readAttributes(fl, session.get(), certificate, tmpl, values, false))
        return {};
    return std::move(values[0]);
}

std::optional<cv5::platform::CertContext> OpenCertificateContext(CK_SLOT_ID slot,
                                                                 CK_OBJECT_HANDLE certificate) {
    const std::vector<uint8_t> value = ReadCertificateValue(slot, certificate);
    if (value.empty())
        return std::nullopt;
    return cv5::platform::CertContext::fromDer(value);
}

std::vector<uint8_t> ReadListedValue(CK_OBJECT_HANDLE object, std::vector<uint8_t>& scratch) {
    CK_FUNCTION_LIST* fl = functions();
    const CK_SESSION_HANDLE session = g_loginSession.load();
    if (!fl || session == CK_INVALID_HANDLE)
        return {};
    scratch.resize(std::max(scratch.size(), kValueRoom));
    CK_ATTRIBUTE value{CKA_VALUE, scratch.data(), scratch.size()};
    const CK_RV rv = fl->C_GetAttributeValue(session, object, &value, 1);
    if (rv == CKR_OK) {
        if (value.ulValueLen == 0 || value.ulValueLen > scratch.size())
            return {};
        return std::vector<uint8_t>(scratch.begin(), scratch.begin() + value.ulValueLen);
    }
    if (rv != CKR_BUFFER_TOO_SMALL)
        return {};
    std::vector<uint8_t> longer;
    if (cv5::pkcs11::readAttribute(fl, session, object, CKA_VALUE, longer, false) != CKR_OK)
        return {};
    scratch.resize(std::max(scratch.size(), longer.size()));
    return longer;
}

KeyUsage ReadListedKeyUsage(CK_OBJECT_HANDLE publicKey) {
    CK_FUNCTION_LIST* fl = functions();
    const CK_SESSION_HANDLE session = g_loginSession.load();
    if (!fl || session == CK_INVALID_HANDLE)
        return KeyUsage::SignatureOnly;
    std::array<uint8_t, kFlagRoom> encrypt{}, verify{};
    std::vector<CK_ATTRIBUTE> tmpl{{CKA_ENCRYPT, encrypt.data(), kFlagRoom},
                                   {CKA_VERIFY, verify.data(), kFlagRoom}};
    const CK_RV rv = fl->C_GetAttributeValue(session, publicKey, tmpl.data(), tmpl.size());
    if (rv == CKR_OK) {
        for (const CK_ATTRIBUTE& a : tmpl)
            if (a.ulValueLen == 0 || a.ulValueLen > kFlagRoom)
                return KeyUsage::SignatureOnly;
        return usageFrom(encrypt[0] != 0, verify[0] != 0);
    }
    std::vector<std::vector<uint8_t>> values;
    if (rv != CKR_BUFFER_TOO_SMALL || !readAttributes(fl, session, publicKey, tmpl, values, false))
        return KeyUsage::SignatureOnly;
    return usageFrom(values[0][0] != 0, values[1][0] != 0);
}

std::optional<cv5::platform::CertContext> OpenCheckedCertificateContext(CK_OBJECT_HANDLE object) {
    CK_FUNCTION_LIST* fl = functions();
    const CK_SESSION_HANDLE session = g_loginSession.load();
    if (!fl || session == CK_INVALID_HANDLE)
        return std::nullopt;
    CK_OBJECT_CLASS cls = 0;
    if (!readClass(fl, session, object, cls) || cls != CKO_CERTIFICATE)
        return std::nullopt;
    std::vector<CK_ATTRIBUTE> tmpl{{CKA_VALUE, nullptr, 0}};
    std::vector<std::vector<uint8_t>> values;
    if (!readAttributes(fl, session, object, tmpl, values, false))
        return std::nullopt;
    return cv5::platform::CertContext::fromDer(values[0]);
}

} // namespace cv5::manager
