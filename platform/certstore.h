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
// lock on the store's ".lock" file, so concurrent writers never see or leave half an entry. An entry's
// two files change together or not at all.
//
// Under the same lock the store keeps an index of the entries by provider, so that the entries of some
// providers are found without reading the others: ".idx-<first 16 hex digits of the SHA-1 of the
// provider's name in UTF-16LE>" lists their thumbprints, and ".index" the providers that have such a
// file. It may name more than there is (the reader checks each entry), never less: it is written
// before the entries it adds and after those it removes. The index holds while the folder's
// modification time is the whole second that ".index" gives: each write of the store sets it back to
// that second when it is done, and any other change to the folder's names (a writer that does not keep
// the index, one killed half-way, a crash) moves it to the present. A write that finds it so removes
// the temporaries killed writers left, and the next lookup rebuilds the index from every entry's
// properties; while the index holds, neither a write nor a lookup reads the whole folder.
//
// The folders are reached from the user data folder down, one descriptor at a time, without following
// links: each of corvalin-cv5/, certstores/ and the store's own folder must belong to the user and be
// writable by no one else. Everything after that is relative to the store's descriptor. Entry files
// are opened without following links and without waiting, and used only when they are regular files
// of at most kMaxStoreFileBytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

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

inline constexpr std::size_t kMaxStoreFileBytes = 1024 * 1024;

// Upper-case hex SHA-1 of the bytes (the certificate's thumbprint).
std::string sha1Thumbprint(std::span<const std::uint8_t> der);

// The ".props" text (the stand-in's files only; Windows keeps properties in the system store). Lines that are
// not "key=hex" and unknown keys are ignored.
CertProperties parseCertProperties(std::string_view text);
std::string formatCertProperties(const CertProperties& properties);

struct IndexChange; // what one write changes in the index
struct IndexState;  // the index as its marker gives it

class CertStore {
public:
    CertStore() = default;
    CertStore(const CertStore& other);
    CertStore& operator=(const CertStore& other);
    CertStore(CertStore&&) noexcept = default;
    CertStore& operator=(CertStore&&) noexcept = default;

    // One of the four store names, compared ignoring case. Creates the folders (0700) when missing;
    // false for another name or a folder on the way that is refused (lastError says which and why).
    bool open(std::string_view name);
    bool isOpen() const;
    const std::filesystem::path& folder() const { return folder_; }
    // Why the last open or write failed.
    const std::string& lastError() const { return error_; }

    // The bytes must be exactly one DER certificate. stored receives the entry as it is afterwards.
    StoreResult add(std::span<const std::uint8_t> der, const CertProperties& properties,
                    AddDisposition disposition, StoredCert* stored = nullptr);
    // Several adds under one lock, written to disk with one sync: each result is what add would give
    // for it after the requests before it. A request whose files cannot be written is IoError and
    // leaves no file; when the final write fails, every request that wrote is IoError and the store
    // is as before.
    std::vector<StoreResult> addAll(std::span<const AddRequest> requests);
    std::vector<StoredCert> enumerate() const;
    std::optional<StoredCert> find(std::string_view thumbprint) const;
    // The entry with exactly these encoded bytes.
    std::optional<StoredCert> findByDer(std::span<const std::uint8_t> der) const;
    StoreResult remove(std::string_view thumbprint);
    // Several removes under one lock, one index update: each result as remove would give it.
    std::vector<StoreResult> removeAll(std::span<const std::string> thumbprints);
    // The entries whose key provider's name pick accepts, read through the index: pick sees each
    // provider name of the store once, and the cost follows the picked providers' entries, not the
    // store's size.
    using ProviderPick = std::function<bool(std::u16string_view providerName)>;
    std::vector<StoredCert> entriesOfProviders(const ProviderPick& pick);
    // Of those, removes the ones doomed accepts by their properties, all under one lock (the
    // certificate files are not read). The thumbprints removed.
    using EntryPick = std::function<bool(const std::string& thumbprint, const CertProperties& properties)>;
    std::vector<std::string> removeEntriesOfProviders(const ProviderPick& pick, const EntryPick& doomed);
    // Replaces the entry's properties.
    StoreResult setProperties(std::string_view thumbprint, const CertProperties& properties);

    // Removes what killed writers left in the store (their temporaries), under the store's lock so
    // that no live writer's is touched; while the index holds there are none and the folder is not
    // read. The number removed.
    std::size_t removeStaleTemporaries();

private:
    std::optional<StoredCert> load(const std::string& thumbprint) const;
    std::vector<StoredCert> pickedLocked(const ProviderPick& pick, std::optional<IndexState>& index,
                                         bool withCertificates) const;
    StoreResult removeLocked(const std::string& thumbprint, IndexChange& change);
    StoreResult failed(StoreResult result, std::string why);

#ifndef _WIN32
    UniqueFd dir_;
#endif
    std::filesystem::path folder_; // on Windows the system store's name: there is no folder
    std::string error_;
};

// removeStaleTemporaries for each store whose folder exists (none on Windows, whose system stores
// leave no temporaries of ours). The number removed.
std::size_t removeStaleCertStoreTemporaries();

} // namespace cv5::platform
