/*
 * Keeps CertStore's certificates in the current user's CryptoAPI system stores, chosen by name in
 * open() and remembered in folder_. Each public call opens the store again through Store, which
 * commits pending changes when changed is set and closes the handle at scope end; Context frees
 * certificate contexts in the same way. Entries are keyed by their SHA-1 thumbprint, given as 40
 * hex digits and matched with CERT_FIND_SHA1_HASH. Adding checks that the DER is one exact value,
 * decodes it, adds it with the chosen disposition, then writes the friendly name and key-provider
 * info through storeWithProperties, which reads the result back and deletes and re-adds the entry
 * when the write did not persist.
 */
#include "platform/certstore.h"

#include <algorithm>

#include "platform/win32/text.h"

#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

// The current user's CryptoAPI system stores. folder() holds the store's name (there is no folder);
// every call opens the store afresh, as another program's changes must be seen.

namespace cv5::platform {
namespace {

// Finding matches either certificate or PKCS #7 encodings, while creating and adding pass
// X509_ASN_ENCODING alone.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct Store {
    HCERTSTORE h = nullptr;
    explicit Store(const std::wstring& name) {
        // The first attempt opens the store only if it already exists; the second, without that
        // flag, may create it.
        h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                          CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, name.c_str());
        if (!h) // a store never used before has no key yet
            h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name.c_str());
    }
    ~Store() {
        if (!h)
            return;
        // Changes to an entry's properties and deletions may wait in memory until the store is freed,
        // which the contexts still open elsewhere can put off: they are written now.
        if (changed)
            CertControlStore(h, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        CertCloseStore(h, 0);
    }
    // The writing methods set this before they change the store, so a store that was only read
    // closes without a commit.
    bool changed = false;
};

// Owns one context reference and frees it at scope end. remove() holds its context raw instead,
// because deleting the certificate frees that context.
struct Context {
    PCCERT_CONTEXT c = nullptr;
    ~Context() {
        if (c)
            CertFreeCertificateContext(c);
    }
};

// The path holds only the store's name, so it converts straight back to the wide name.
std::wstring storeName(const std::filesystem::path& folder) {
    return folder.wstring();
}

// Exactly one DER value: the length of the outer SEQUENCE must cover every byte, no more and no less
// (the decoder itself would ignore bytes after the certificate).
bool oneDerValue(std::span<const std::uint8_t> der) {
    // Only 0x30 (SEQUENCE) is accepted, with a short or long form length. Short form: 30 03 plus 3
    // bytes is 2+3 = 5 bytes. Long form: 30 82 01 2C has two length bytes, 0x012C = 300, so the
    // input must be 4+300 = 304 bytes.
    if (der.size() < 2 || der[0] != 0x30)
        return false;
    std::size_t header = 2;
    std::size_t length = der[1];
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        // A count of 0 (indefinite length, not allowed in DER) is refused, and so is one over 4,
        // so the length fits in 32 bits; the length bytes themselves must be present.
        if (count == 0 || count > 4 || der.size() < 2 + count)
            return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | der[2 + i];
        header += count;
    }
    return header + length == der.size();
}

std::string hex(const std::uint8_t* p, std::size_t n) {
    // Upper-case digits, two per byte, high nibble first: 0x3A gives "3A".
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view s) {
    // Only a 40-digit thumbprint (20 SHA-1 bytes) is accepted. Either case of a-f parses; any
    // other character or length gives nullopt.
    if (s.size() != 40)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int v = 0;
        for (char c : s.substr(i, 2)) {
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0)
                return std::nullopt;
            v = v * 16 + d;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> property(PCCERT_CONTEXT c, DWORD id) {
    // The first call, with a null buffer, asks for the size and fails when the property is absent;
    // the second reads the bytes. n may come back smaller, so the vector is cut to it.
    DWORD n = 0;
    if (!CertGetCertificateContextProperty(c, id, nullptr, &n))
        return std::nullopt;
    std::vector<std::uint8_t> data(n);
    if (!CertGetCertificateContextProperty(c, id, data.data(), &n))
        return std::nullopt;
    data.resize(n);
    return data;
}

std::u16string text(const wchar_t* p) {
    return p ? std::u16string(reinterpret_cast<const char16_t*>(p)) : std::u16string();
}

CertProperties readProperties(PCCERT_CONTEXT c) {
    CertProperties props;
    props.friendlyName = property(c, CERT_FRIENDLY_NAME_PROP_ID);
    // text() copies the strings out while raw still owns the buffer the structure was read from. A
    // blob smaller than the structure leaves keyProvInfo empty.
    if (auto raw = property(c, CERT_KEY_PROV_INFO_PROP_ID);
        raw && raw->size() >= sizeof(CRYPT_KEY_PROV_INFO)) {
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(raw->data());
        props.keyProvInfo = KeyProvInfo{text(info->pwszContainerName), text(info->pwszProvName),
                                        info->dwProvType, info->dwFlags, info->dwKeySpec};
    }
    return props;
}

StoredCert toStored(PCCERT_CONTEXT c) {
    StoredCert out;
    std::uint8_t hash[20];
    DWORD n = sizeof hash;
    // A failed hash read leaves the thumbprint empty; otherwise n is the length written, 20 for
    // SHA-1, which gives 40 hex digits.
    if (CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &n))
        out.thumbprint = hex(hash, n);
    out.der.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    out.properties = readProperties(c);
    return out;
}

// Sets or (when absent) removes each property.
bool writeFriendlyName(PCCERT_CONTEXT c, const std::optional<std::vector<std::uint8_t>>& name) {
    // Setting a null blob deletes the property. Not-found from that counts as success, because the
    // property is already absent.
    if (!name)
        return CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr) ||
               GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    // Copied because the blob takes a non-const pointer to the bytes.
    std::vector<std::uint8_t> bytes = *name;
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    return CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob);
}

bool writeKeyProvInfo(PCCERT_CONTEXT c, const std::optional<KeyProvInfo>& info) {
    if (!info)
        return CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr) ||
               GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    // container and provider back the pointers placed in raw, so they stay alive until the set
    // call returns.
    std::wstring container(info->containerName.begin(), info->containerName.end());
    std::wstring provider(info->providerName.begin(), info->providerName.end());
    CRYPT_KEY_PROV_INFO raw{};
    raw.pwszContainerName = container.data();
    raw.pwszProvName = provider.data();
    raw.dwProvType = info->providerType;
    raw.dwFlags = info->flags;
    raw.dwKeySpec = info->keySpec;
    return CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &raw);
}

bool writeProperties(PCCERT_CONTEXT c, const CertProperties& props) {
    // The friendly name is written first; if that fails, the provider info is not touched.
    return writeFriendlyName(c, props.friendlyName) && writeKeyProvInfo(c, props.keyProvInfo);
}

PCCERT_CONTEXT findByHash(HCERTSTORE store, const std::vector<std::uint8_t>& hash);

// Gives the store's entry for these bytes exactly these properties. Windows writes a property set on
// the store's context at once; Wine keeps it in memory and writes neither that nor a replaced entry
// (read back through a second handle to tell). There the entry is deleted and added anew, which both
// write, at the cost of a moment without the entry.
bool storeWithProperties(HCERTSTORE store, const std::wstring& name, const std::uint8_t* der, DWORD size,
                         const CertProperties& props, PCCERT_CONTEXT* stored) {
    // A standalone context carries the wanted properties for both the plain add and the fallback
    // re-add, and its hash finds the store's entry.
    Context fresh;
    fresh.c = CertCreateCertificateContext(X509_ASN_ENCODING, der, size);
    if (!fresh.c || !writeProperties(fresh.c, props))
        return false;
    std::uint8_t hash[20];
    DWORD n = sizeof hash;
    if (!CertGetCertificateContextProperty(fresh.c, CERT_SHA1_HASH_PROP_ID, hash, &n))
        return false;
    const std::vector<std::uint8_t> thumb(hash, hash + n);
    Context existing;
    // With no entry for this hash yet, the prepared context is added as a new entry with its
    // properties.
    if (!(existing.c = findByHash(store, thumb)))
        return CertAddCertificateContextToStore(store, fresh.c, CERT_STORE_ADD_NEW, stored);
    if (!writeProperties(existing.c, props))
        return false;
    // The write is committed, then read back through a second, fresh handle. Only when the
    // properties seen there equal props is the in-place write taken as done.
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    {
        Store check(name);
        Context seen;
        if (check.h && (seen.c = findByHash(check.h, thumb)) && readProperties(seen.c) == props) {
            // The caller gets its own reference, which it must free.
            if (stored)
                *stored = CertDuplicateCertificateContext(existing.c);
            return true;
        }
    }
    // Deleting frees the context it is given, so a duplicate is passed and existing keeps its own
    // reference for its destructor.
    if (!CertDeleteCertificateFromStore(CertDuplicateCertificateContext(existing.c)))
        return false;
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    // fresh holds the same bytes with exactly the wanted properties, so the re-added entry has
    // those.
    return CertAddCertificateContextToStore(store, fresh.c, CERT_STORE_ADD_NEW, stored);
}

PCCERT_CONTEXT findByHash(HCERTSTORE store, const std::vector<std::uint8_t>& hash) {
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), const_cast<std::uint8_t*>(hash.data())};
    // A null previous context makes the search return the first match, or null; the caller owns
    // the returned context.
    return CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
}

StoreResult addTo(HCERTSTORE store, const std::wstring& name, std::span<const std::uint8_t> der,
                  const CertProperties& properties, AddDisposition disposition, StoredCert* stored) {
    if (!oneDerValue(der))
        return StoreResult::BadCertificate;
    // Decode first: a bad encoding is the caller's fault, not the store's.
    Context decoded;
    decoded.c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!decoded.c)
        return StoreResult::BadCertificate;
    // Any disposition other than the two named becomes ADD_NEW, which fails with CRYPT_E_EXISTS
    // when the certificate is already present.
    const DWORD how = disposition == AddDisposition::ReplaceExisting ? CERT_STORE_ADD_REPLACE_EXISTING
                      : disposition == AddDisposition::UseExisting   ? CERT_STORE_ADD_USE_EXISTING
                                                                     : CERT_STORE_ADD_NEW;
    Context added;
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()), how, &added.c)) {
        // Only CRYPT_E_EXISTS counts as the entry already being there; every other failure is the
        // store's. The caller then gets the existing entry, looked up by the hash of the decoded
        // bytes.
        if (GetLastError() != static_cast<DWORD>(CRYPT_E_EXISTS))
            return StoreResult::IoError;
        if (stored) {
            Context existing;
            std::uint8_t hash[20];
            DWORD n = sizeof hash;
            if (CertGetCertificateContextProperty(decoded.c, CERT_SHA1_HASH_PROP_ID, hash, &n) &&
                (existing.c = findByHash(store, std::vector<std::uint8_t>(hash, hash + n))))
                *stored = toStored(existing.c);
        }
        return StoreResult::Exists;
    }
    // Replace: the entry has the new properties only. Use-existing: it keeps its own and takes from the
    // new ones only what it lacks.
    CertProperties props = properties;
    // For use-existing, added.c is the entry already in the store. Each of its properties wins on
    // its own: an entry holding only a friendly name keeps it and takes only the requested
    // provider info.
    if (disposition == AddDisposition::UseExisting) {
        const CertProperties had = readProperties(added.c);
        if (had.friendlyName)
            props.friendlyName = had.friendlyName;
        if (had.keyProvInfo)
            props.keyProvInfo = had.keyProvInfo;
    }
    Context final;
    // Every successful add then writes props through storeWithProperties, which checks that they
    // persisted; final is the entry as stored afterwards.
    if (!storeWithProperties(store, name, der.data(), static_cast<DWORD>(der.size()), props, &final.c))
        return StoreResult::IoError;
    if (stored)
        *stored = toStored(final.c);
    return StoreResult::Ok;
}

} // namespace

std::string sha1Thumbprint(std::span<const std::uint8_t> der) {
    std::uint8_t hash[20];
    DWORD n = sizeof hash;
    // The given bytes are hashed as they are, without checking that they form one certificate. A
    // failure gives an empty thumbprint, which find() refuses.
    if (!CryptHashCertificate(0, CALG_SHA1, 0, der.data(), static_cast<DWORD>(der.size()), hash, &n))
        return {};
    return hex(hash, n);
}

CertStore::CertStore(const CertStore& other) = default;
CertStore& CertStore::operator=(const CertStore& other) = default;

bool CertStore::isOpen() const {
    // Only a successful open() sets folder_, so an empty path means the store is not open.
    return !folder_.empty();
}

StoreResult CertStore::failed(StoreResult result, std::string why) {
    // The system's text for the last error is appended to the message.
    error_ = std::move(why) + ": " + win32::errorText(GetLastError());
    return result;
}

bool CertStore::open(std::string_view name) {
    // Cleared first, so a failed open leaves the object closed even if it was open before.
    folder_.clear();
    error_.clear();
    // name is upper-cased character by character and compared with each known name as it stands; a
    // match opens the store under the known spelling.
    for (std::string_view known : {kStoreMy, kStoreRoot, kStoreCa, kStoreAddressBook}) {
        if (name.size() != known.size() ||
            !std::equal(name.begin(), name.end(), known.begin(),
                        [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; }))
            continue;
        // The known spelling, widened to wchar_t, becomes folder_ and is the name every later call
        // opens.
        const std::filesystem::path candidate(std::wstring(known.begin(), known.end()));
        Store store(storeName(candidate));
        // This open only proves that the store exists or can be made; the handle closes at once.
        if (!store.h) {
            failed(StoreResult::IoError, "cannot open the system store " + std::string(known));
            return false;
        }
        folder_ = candidate;
        return true;
    }
    error_ = "no certificate store is named \"" + std::string(name) + "\"";
    return false;
}

StoreResult CertStore::add(std::span<const std::uint8_t> der, const CertProperties& properties,
                           AddDisposition disposition, StoredCert* stored) {
    if (!isOpen())
        return StoreResult::NotOpen;
    Store store(storeName(folder_));
    if (!store.h)
        return failed(StoreResult::IoError, "cannot open the system store " + folder_.string());
    // changed is set before writing, so the store commits on close even when the add fails part
    // way.
    store.changed = true;
    const StoreResult r = addTo(store.h, storeName(folder_), der, properties, disposition, stored);
    if (r == StoreResult::IoError)
        return failed(r, "cannot write to the system store " + folder_.string());
    return r;
}

std::vector<StoreResult> CertStore::addAll(std::span<const AddRequest> requests) {
    if (!isOpen())
        return std::vector<StoreResult>(requests.size(), StoreResult::NotOpen);
    // One handle serves the whole batch. When it cannot be opened, every request gets IoError and
    // error_ keeps the open failure.
    Store store(storeName(folder_));
    if (!store.h)
        failed(StoreResult::IoError, "cannot open the system store " + folder_.string());
    store.changed = true;
    std::vector<StoreResult> results;
    for (const auto& r : requests) {
        results.push_back(
            store.h ? addTo(store.h, storeName(folder_), r.der, r.properties, r.disposition, nullptr)
                    : StoreResult::IoError);
        // error_ keeps only the last write failure; results hold one entry per request, in input
        // order.
        if (store.h && results.back() == StoreResult::IoError)
            failed(StoreResult::IoError, "cannot write to the system store " + folder_.string());
    }
    return results;
}

// The system stores are written by the system itself: no temporaries of ours are ever left in them.
std::size_t CertStore::removeStaleTemporaries() {
    return 0;
}

std::size_t removeStaleCertStoreTemporaries() {
    return 0;
}

std::vector<StoredCert> CertStore::enumerate() const {
    std::vector<StoredCert> out;
    if (!isOpen())
        return out;
    Store store(storeName(folder_));
    if (!store.h)
        return out;
    // Each enumeration call frees the previous context it is given, and the loop ends on null, so
    // no context is left to free. The sort by thumbprint gives a fixed order whatever order the
    // store keeps.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.h, nullptr); c;
         c = CertEnumCertificatesInStore(store.h, c))
        out.push_back(toStored(c));
    std::sort(out.begin(), out.end(),
              [](const StoredCert& a, const StoredCert& b) { return a.thumbprint < b.thumbprint; });
    return out;
}

std::optional<StoredCert> CertStore::find(std::string_view thumbprint) const {
    // A thumbprint that is not 40 hex digits finds nothing, as does a closed store; error_ is left
    // untouched.
    auto hash = unhex(thumbprint);
    if (!isOpen() || !hash)
        return std::nullopt;
    Store store(storeName(folder_));
    Context c;
    if (!store.h || !(c.c = findByHash(store.h, *hash)))
        return std::nullopt;
    return toStored(c.c);
}

std::optional<StoredCert> CertStore::findByDer(std::span<const std::uint8_t> der) const {
    // The lookup uses the hash of der, then every byte is compared, so only an entry with exactly
    // these bytes is returned. A failed hash gives an empty thumbprint, which finds nothing.
    auto found = find(sha1Thumbprint(der));
    if (found && std::equal(found->der.begin(), found->der.end(), der.begin(), der.end()))
        return found;
    return std::nullopt;
}

StoreResult CertStore::remove(std::string_view thumbprint) {
    if (!isOpen())
        return StoreResult::NotOpen;
    auto hash = unhex(thumbprint);
    // A malformed thumbprint is NotFound rather than an error, and error_ stays as it was.
    if (!hash)
        return StoreResult::NotFound;
    Store store(storeName(folder_));
    if (!store.h)
        return failed(StoreResult::IoError, "cannot open the system store " + folder_.string());
    PCCERT_CONTEXT c = findByHash(store.h, *hash);
    if (!c)
        return StoreResult::NotFound;
    // changed is set only once an entry is found, so a miss closes the store without a commit.
    store.changed = true;
    if (!CertDeleteCertificateFromStore(c)) // frees c
        return failed(StoreResult::IoError, "cannot remove from the system store " + folder_.string());
    return StoreResult::Ok;
}

std::vector<StoreResult> CertStore::removeAll(std::span<const std::string> thumbprints) {
    std::vector<StoreResult> results;
    // Each thumbprint goes through remove(), which opens the store afresh; results keep the input
    // order.
    for (const auto& t : thumbprints)
        results.push_back(remove(t));
    return results;
}

// The system store keeps no index of ours: its own enumeration.
std::vector<StoredCert> CertStore::entriesOfProviders(const ProviderPick& pick) {
    std::vector<StoredCert> out;
    // Only entries with key-provider info are offered to pick, which sees just the provider name.
    for (auto& c : enumerate())
        if (c.properties.keyProvInfo && pick(c.properties.keyProvInfo->providerName))
            out.push_back(std::move(c));
    return out;
}

std::vector<std::string> CertStore::removeEntriesOfProviders(const ProviderPick& pick,
                                                             const EntryPick& doomed) {
    std::vector<std::string> removed;
    // The list is taken first and each doomed entry is then removed by thumbprint; only entries
    // whose removal returned Ok are reported.
    for (const auto& c : entriesOfProviders(pick))
        if (doomed(c.thumbprint, c.properties) && remove(c.thumbprint) == StoreResult::Ok)
            removed.push_back(c.thumbprint);
    return removed;
}

StoreResult CertStore::setProperties(std::string_view thumbprint, const CertProperties& properties) {
    if (!isOpen())
        return StoreResult::NotOpen;
    auto hash = unhex(thumbprint);
    if (!hash)
        return StoreResult::NotFound;
    Store store(storeName(folder_));
    if (!store.h)
        return failed(StoreResult::IoError, "cannot open the system store " + folder_.string());
    Context c;
    if (!(c.c = findByHash(store.h, *hash)))
        return StoreResult::NotFound;
    store.changed = true;
    // The store's own bytes are reused, so the entry keeps its certificate and receives exactly
    // the given properties; absent ones are removed.
    if (!storeWithProperties(store.h, storeName(folder_), c.c->pbCertEncoded, c.c->cbCertEncoded, properties,
                             nullptr))
        return failed(StoreResult::IoError, "cannot write to the system store " + folder_.string());
    return StoreResult::Ok;
}

std::optional<StoredCert> CertStore::load(const std::string& thumbprint) const {
    // Same as find(): an open store and a 40-digit thumbprint are needed, and anything else gives
    // nullopt.
    return find(thumbprint);
}

} // namespace cv5::platform
