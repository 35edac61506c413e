#include "manager/token/object_catalogue.h"

#include <cstring>

#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/objects.h"
#include "pkcs11/session_guard.h"
#include "pkcs11/vendor.h"

namespace cv5::manager {

using pkcs11::SessionGuard;

namespace {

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
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    while (search.next(object)) {
        CK_OBJECT_CLASS cls = 0;
        if (!readClass(fl, session, object, cls))
            continue;
        // Secret keys and vendor classes are not shown.
        if (cls == CKO_DATA || cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY)
            recordObject(fl, session, object, cls, record);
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
    const bool encrypt = values[0][0] != 0;
    const bool verify = values[1][0] != 0;
    if (!encrypt)
        return KeyUsage::SignatureOnly;
    return verify ? KeyUsage::Both : KeyUsage::ExchangeOnly;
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
