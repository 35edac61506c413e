#pragma once
// The current user's certificate stores "MY", "ROOT", "CA" and "ADDRESSBOOK", in place of the
// CryptoAPI system stores. One private folder per store (paths.h: certStoreDir), one entry per
// certificate keyed by its SHA-1 thumbprint as CryptoAPI keys them:
//   <THUMBPRINT>.cer    the DER bytes
//   <THUMBPRINT>.props  the properties, "key=value" lines with hex values:
//       friendly_name   raw bytes (UTF-16LE with terminator, as CERT_FRIENDLY_NAME_PROP_ID holds it)
//       prov_container, prov_name             UTF-16LE bytes, no terminator
//       prov_type, prov_flags, prov_keyspec   32-bit numbers, 8 hex digits
// Every file is replaced atomically (temporary file + rename) and every change runs under an exclusive
// lock on the store's ".lock" file, so concurrent writers never see or leave half an entry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv5::platform {

inline constexpr std::string_view kStoreMy = "MY";
inline constexpr std::string_view kStoreRoot = "ROOT";
inline constexpr std::string_view kStoreCa = "CA";
inline constexpr std::string_view kStoreAddressBook = "ADDRESSBOOK";

inline constexpr std::uint32_t kAtKeyExchange = 1;
inline constexpr std::uint32_t kAtSignature = 2;

// CRYPT_KEY_PROV_INFO without provider parameters.
struct KeyProvInfo {
    std::u16string containerName;
    std::u16string providerName;
    std::uint32_t providerType = 0;
    std::uint32_t flags = 0;
    std::uint32_t keySpec = 0;
    bool operator==(const KeyProvInfo&) const = default;
};

struct CertProperties {
    std::optional<std::vector<std::uint8_t>> friendlyName;
    std::optional<KeyProvInfo> keyProvInfo;
    bool operator==(const CertProperties&) const = default;
};

struct StoredCert {
    std::string thumbprint; // 40 upper-case hex digits
    std::vector<std::uint8_t> der;
    CertProperties properties;
};

enum class AddDisposition {
    ReplaceExisting, // an existing entry is replaced, properties included
    UseExisting,     // an existing entry is kept; properties it lacks are taken from the new one
    AddNew,          // an existing entry makes the add fail with Exists
};

enum class StoreResult { Ok, Exists, NotFound, BadCertificate, NotOpen, IoError };

struct AddRequest {
    std::span<const std::uint8_t> der;
    CertProperties properties;
    AddDisposition disposition = AddDisposition::AddNew;
};

// Upper-case hex SHA-1 of the bytes (the certificate's thumbprint).
std::string sha1Thumbprint(std::span<const std::uint8_t> der);

class CertStore {
public:
    // One of the four store names, compared ignoring case. Creates the folder (0700) when missing;
    // false for another name or a folder that is not the user's own.
    bool open(std::string_view name);
    bool isOpen() const { return !dir_.empty(); }
    const std::filesystem::path& folder() const { return dir_; }

    // The bytes must be exactly one DER certificate. stored receives the entry as it is afterwards.
    StoreResult add(std::span<const std::uint8_t> der, const CertProperties& properties,
                    AddDisposition disposition, StoredCert* stored = nullptr);
    // Several adds under one lock, written to disk with one sync: each result is what add would give
    // for it after the requests before it. When the write fails, every request that wrote is IoError.
    std::vector<StoreResult> addAll(std::span<const AddRequest> requests);
    std::vector<StoredCert> enumerate() const;
    std::optional<StoredCert> find(std::string_view thumbprint) const;
    // The entry with exactly these encoded bytes.
    std::optional<StoredCert> findByDer(std::span<const std::uint8_t> der) const;
    StoreResult remove(std::string_view thumbprint);
    // Replaces the entry's properties.
    StoreResult setProperties(std::string_view thumbprint, const CertProperties& properties);

private:
    std::optional<StoredCert> load(const std::string& thumbprint) const;

    std::filesystem::path dir_;
};

} // namespace cv5::platform
