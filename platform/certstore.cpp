#include "platform/certstore.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv5::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNames[] = {kStoreMy, kStoreRoot, kStoreCa, kStoreAddressBook};

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool isThumbprint(std::string_view s) {
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view s) {
    if (s.size() % 2 != 0)
        return std::nullopt;
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : -1;
    };
    std::vector<std::uint8_t> out;
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = digit(s[i]), lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::vector<std::uint8_t> utf16Bytes(std::u16string_view s) {
    std::vector<std::uint8_t> out;
    for (char16_t u : s) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

std::u16string utf16Text(const std::vector<std::uint8_t>& b) {
    std::u16string s;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        s += static_cast<char16_t>(b[i] | (b[i + 1] << 8));
    return s;
}

std::string numberHex(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
    return buf;
}

// The provider index (see certstore.h): ".index" and one ".idx-<16 hex digits>" per provider.
constexpr std::string_view kIndexMarker = ".index";
constexpr std::string_view kIndexPrefix = ".idx-";
// Thumbprint lines of 41 bytes: room for a million entries of one provider.
constexpr std::size_t kMaxIndexFileBytes = 41u * 1024 * 1024;

bool isIndexFile(std::string_view name) {
    return name == kIndexMarker ||
           (name.size() == kIndexPrefix.size() + 16 && name.substr(0, kIndexPrefix.size()) == kIndexPrefix &&
            isThumbprint(std::string(name.substr(kIndexPrefix.size())) + std::string(24, '0')));
}

bool isEntryFile(std::string_view name) {
    return (name.size() == 44 && name.substr(40) == ".cer" && isThumbprint(name.substr(0, 40))) ||
           (name.size() == 46 && name.substr(40) == ".props" && isThumbprint(name.substr(0, 40))) ||
           isIndexFile(name);
}

// A store file as it is on disk: opened without following a link and without waiting (a FIFO), used
// only when it is a regular file of bounded size.
bool readStoreFile(int dirFd, const std::string& name, std::string& out,
                   std::size_t limit = kMaxStoreFileBytes) {
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > limit)
        return false;
    // One byte more than its size tells a file that grew.
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<std::size_t>(n);
        // A regular file reads short only at its end.
        if (static_cast<std::size_t>(n) < out.size() - (done - static_cast<std::size_t>(n)))
            break;
    }
    out.resize(done);
    // Files are replaced, not rewritten: one that grew while it was read is not one of ours.
    return done <= static_cast<std::size_t>(st.st_size);
}

bool isOneCertificate(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const bool ok = x && p == der.data() + der.size();
    X509_free(x);
    return ok;
}

// Exclusive lock on the store for one change.
class StoreLock {
public:
    explicit StoreLock(int dirFd)
        : fd_(::openat(dirFd, ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)) {
        struct stat st {};
        if (fd_.get() >= 0 && (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
            fd_.reset(-1);
            errno = EINVAL; // not a plain file
        }
        if (fd_.get() >= 0)
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    bool held() const { return fd_.get() >= 0; }

private:
    UniqueFd fd_;
};

// What one add does to an entry, given the entry as it is (existing) before it.
struct AddPlan {
    StoreResult result = StoreResult::Ok;
    StoredCert entry; // the entry afterwards (the existing one when the add is refused)
    bool writeProperties = false;
    bool writeCertificate = false;
};

AddPlan planAdd(std::string thumb, std::span<const std::uint8_t> der, const CertProperties& properties,
                AddDisposition disposition, const std::optional<StoredCert>& existing) {
    AddPlan plan;
    plan.entry = StoredCert{std::move(thumb), std::vector<std::uint8_t>(der.begin(), der.end()), properties};
    if (existing) {
        if (disposition == AddDisposition::AddNew) {
            plan.result = StoreResult::Exists;
            plan.entry = *existing;
            return plan;
        }
        if (disposition == AddDisposition::UseExisting) {
            plan.entry = *existing;
            if (!plan.entry.properties.friendlyName)
                plan.entry.properties.friendlyName = properties.friendlyName;
            if (!plan.entry.properties.keyProvInfo)
                plan.entry.properties.keyProvInfo = properties.keyProvInfo;
            if (plan.entry.properties == existing->properties)
                return plan;
        }
    }
    // Properties first: the certificate file is what makes the entry visible.
    plan.writeProperties = true;
    plan.writeCertificate = !existing || disposition == AddDisposition::ReplaceExisting;
    return plan;
}

std::string_view bytesOf(const std::vector<std::uint8_t>& der) {
    return {reinterpret_cast<const char*>(der.data()), der.size()};
}

// Adds the plan's files to the group, both or neither. 0, else the errno.
int stage(AtomicFileGroup& files, int dirFd, const std::string& thumb, const AddPlan& plan) {
    const std::size_t mark = files.size();
    int err = 0;
    // Properties first: the certificate file is what makes the entry visible.
    if (plan.writeProperties)
        err = files.add(dirFd, thumb + ".props", formatCertProperties(plan.entry.properties), 0600);
    if (err == 0 && plan.writeCertificate)
        err = files.add(dirFd, thumb + ".cer", bytesOf(plan.entry.der), 0600);
    if (err != 0)
        files.discardFrom(mark);
    return err;
}

// ---- provider index ----

// The index file of a provider: names that differ only in case are different providers.
std::string indexFileOf(std::u16string_view provider) {
    return std::string(kIndexPrefix) + sha1Thumbprint(utf16Bytes(provider)).substr(0, 16);
}

std::optional<std::u16string> providerOf(const CertProperties& properties) {
    if (!properties.keyProvInfo)
        return std::nullopt;
    return properties.keyProvInfo->providerName;
}

constexpr std::string_view kMarkerHead = "cv5 certificate store index 2\n";

} // namespace

// What the marker says. It holds for the folder while the folder's modification time is the stamp:
// every writer of the index sets it back to the stamp when it is done, and anything else that adds,
// removes or renames a file moves it to the present, which is later than the stamp.
struct IndexState {
    std::int64_t stampSeconds = 0;
    std::uint64_t folderInode = 0;
    std::set<std::u16string> providers; // each has its index file
};

namespace {

std::string markerText(const IndexState& s) {
    std::string out(kMarkerHead);
    out += "stamp " + std::to_string(s.stampSeconds) + " " + std::to_string(s.folderInode) + "\n";
    for (const auto& p : s.providers)
        out += "provider " + toHex(utf16Bytes(p)) + "\n";
    out += "end\n";
    return out;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The lines of a text that ends with a line break; nothing when it does not (a file cut short).
std::optional<std::vector<std::string_view>> linesOf(std::string_view text) {
    if (text.empty() || text.back() != '\n')
        return std::nullopt;
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::optional<IndexState> parseMarker(std::string_view text) {
    if (text.substr(0, kMarkerHead.size()) != kMarkerHead)
        return std::nullopt;
    const auto lines = linesOf(text.substr(kMarkerHead.size()));
    if (!lines || lines->size() < 2 || lines->back() != "end")
        return std::nullopt;
    IndexState s;
    const std::string_view stamp = lines->front();
    const std::size_t space = stamp.find(' ', 6);
    const auto seconds = stamp.substr(0, 6) == "stamp " && space != std::string_view::npos
                             ? decimal(stamp.substr(6, space - 6))
                             : std::nullopt;
    const auto inode = seconds ? decimal(stamp.substr(space + 1)) : std::nullopt;
    if (!inode)
        return std::nullopt;
    s.stampSeconds = static_cast<std::int64_t>(*seconds);
    s.folderInode = *inode;
    for (std::size_t i = 1; i + 1 < lines->size(); ++i) {
        const std::string_view line = (*lines)[i];
        const auto name = line.substr(0, 9) == "provider " ? fromHex(line.substr(9)) : std::nullopt;
        if (!name)
            return std::nullopt;
        s.providers.insert(utf16Text(*name));
    }
    return s;
}

// The marker when it holds for the folder as it is now.
std::optional<IndexState> currentIndex(int dirFd) {
    std::string text;
    struct stat st {};
    if (!readStoreFile(dirFd, std::string(kIndexMarker), text) || ::fstat(dirFd, &st) != 0)
        return std::nullopt;
    auto s = parseMarker(text);
    if (!s || st.st_mtim.tv_sec != s->stampSeconds || st.st_mtim.tv_nsec != 0 || st.st_ino != s->folderInode)
        return std::nullopt;
    return s;
}

// Whole seconds survive every file system's time stamps; one second back is earlier than any change
// made from now on.
bool setStamp(int dirFd, const IndexState& s) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(s.stampSeconds), 0}};
    return ::futimens(dirFd, times) == 0;
}

// FNV-1a: tells a file of the index that a crash left half rewritten.
std::string checksum(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(h));
    return buf;
}

// "provider <hex>", the thumbprints, then "end <count> <checksum of the lines before>".
std::string indexText(std::u16string_view provider, const std::set<std::string>& thumbs) {
    std::string out = "provider " + toHex(utf16Bytes(provider)) + "\n";
    out.reserve(out.size() + thumbs.size() * 41 + 40);
    for (const auto& t : thumbs)
        out += t + "\n";
    out += "end " + std::to_string(thumbs.size()) + " " + checksum(out) + "\n";
    return out;
}

// A provider's thumbprints; nothing when its file is missing, damaged or not its own.
std::optional<std::set<std::string>> readIndexFile(int dirFd, std::u16string_view provider) {
    std::string text;
    if (!readStoreFile(dirFd, indexFileOf(provider), text, kMaxIndexFileBytes))
        return std::nullopt;
    const auto lines = linesOf(text);
    if (!lines || lines->size() < 2 || (*lines)[0] != "provider " + toHex(utf16Bytes(provider)))
        return std::nullopt;
    const std::string_view body = std::string_view(text).substr(0, text.size() - lines->back().size() - 1);
    if (lines->back() != "end " + std::to_string(lines->size() - 2) + " " + checksum(body))
        return std::nullopt;
    std::set<std::string> thumbs;
    for (std::size_t i = 1; i + 1 < lines->size(); ++i) {
        if (!isThumbprint((*lines)[i]))
            return std::nullopt;
        thumbs.emplace((*lines)[i]);
    }
    return thumbs;
}

// Rewrites an index file where it is, so that the folder's names do not change; one that a crash
// leaves half rewritten fails its checksum. Under the store's lock, as every reader of it is.
int rewriteIndexFile(int dirFd, const std::string& name, std::string_view data) {
    UniqueFd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd.get(), data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return ::ftruncate(fd.get(), static_cast<off_t>(data.size())) == 0 ? 0 : errno;
}

// Builds the index from every entry of the folder, once its temporaries left by killed writers are
// gone (only a change that did not keep the index can have left them). Nothing when it cannot be
// written.
std::optional<IndexState> rebuildIndex(int dirFd, std::size_t* temporariesRemoved = nullptr) {
    const std::size_t removed = removeStaleTemporariesAt(dirFd, isEntryFile, std::chrono::seconds(0));
    if (temporariesRemoved)
        *temporariesRemoved = removed;
    std::vector<std::string> thumbs, oldFiles;
    DIR* d = ::fdopendir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d)
        return std::nullopt;
    while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n.size() == 44 && n.substr(40) == ".cer" && isThumbprint(n.substr(0, 40)))
            thumbs.emplace_back(n.substr(0, 40));
        else if (n != kIndexMarker && isIndexFile(n))
            oldFiles.emplace_back(n);
    }
    ::closedir(d);
    std::map<std::u16string, std::set<std::string>> byProvider;
    for (const auto& t : thumbs) {
        std::string props;
        if (readStoreFile(dirFd, t + ".props", props))
            if (auto provider = providerOf(parseCertProperties(props)))
                byProvider[*provider].insert(t);
    }
    IndexState s;
    struct stat st {};
    if (::fstat(dirFd, &st) != 0)
        return std::nullopt;
    s.folderInode = st.st_ino;
    s.stampSeconds = static_cast<std::int64_t>(std::time(nullptr)) - 1;
    AtomicFileGroup files;
    std::set<std::string> keep;
    for (const auto& [provider, list] : byProvider) {
        s.providers.insert(provider);
        keep.insert(indexFileOf(provider));
        if (files.add(dirFd, indexFileOf(provider), indexText(provider, list), 0600) != 0)
            return std::nullopt;
    }
    if (files.add(dirFd, std::string(kIndexMarker), markerText(s), 0600) != 0 || files.commit() != 0)
        return std::nullopt;
    for (const auto& n : oldFiles)
        if (!keep.count(n))
            ::unlinkat(dirFd, n.c_str(), 0);
    if (!setStamp(dirFd, s))
        return std::nullopt;
    return s;
}

// For a write: the index when it holds. A write keeps an index that holds; one that does not is left
// to the next lookup to rebuild, and the write only removes what killed writers may have left.
std::optional<IndexState> currentIndexOrCleanUp(int dirFd) {
    auto index = currentIndex(dirFd);
    if (!index)
        removeStaleTemporariesAt(dirFd, isEntryFile, std::chrono::seconds(0));
    return index;
}

} // namespace

// Thumbprints added to or dropped from providers' index files.
struct IndexChange {
    std::map<std::u16string, std::set<std::string>> added, dropped;
    bool empty() const { return added.empty() && dropped.empty(); }
};

namespace {

// Writes the index files that change (and the marker, for a provider that is new) through write.
// False when the index cannot be kept (a file of it is damaged or cannot be written): the caller then
// leaves the stamp alone, and the next lookup rebuilds it.
bool writeIndexChange(int dirFd, IndexState& state, const IndexChange& change,
                      const std::function<int(const std::string&, std::string_view)>& write) {
    std::set<std::u16string> providers;
    for (const auto& [p, _] : change.added)
        providers.insert(p);
    for (const auto& [p, _] : change.dropped)
        providers.insert(p);
    bool newProvider = false;
    for (const auto& p : providers) {
        std::set<std::string> thumbs;
        if (state.providers.count(p)) {
            auto listed = readIndexFile(dirFd, p);
            if (!listed)
                return false;
            thumbs = std::move(*listed);
        } else if (change.added.count(p)) {
            newProvider = true;
            state.providers.insert(p);
        } else {
            continue; // nothing listed to drop
        }
        if (auto a = change.added.find(p); a != change.added.end())
            thumbs.insert(a->second.begin(), a->second.end());
        if (auto d = change.dropped.find(p); d != change.dropped.end())
            for (const auto& t : d->second)
                thumbs.erase(t);
        if (write(indexFileOf(p), indexText(p, thumbs)) != 0)
            return false;
    }
    return !newProvider || write(std::string(kIndexMarker), markerText(state)) == 0;
}

// Staged in the group ahead of the entries: after a crash the index may name an entry that is not
// there, never miss one.
bool stageIndex(AtomicFileGroup& files, int dirFd, IndexState& state, const IndexChange& change) {
    return writeIndexChange(dirFd, state, change, [&](const std::string& name, std::string_view data) {
        return files.add(dirFd, name, data, 0600);
    });
}

// After entries are gone, in place and not synced: an index that still names removed entries is true
// enough, and one that a crash left half rewritten reads as none.
void rewriteIndexAfterRemoval(int dirFd, std::optional<IndexState>& index, const IndexChange& change) {
    if (index && writeIndexChange(dirFd, *index, change, [&](const std::string& name, std::string_view data) {
            return rewriteIndexFile(dirFd, name, data);
        }))
        setStamp(dirFd, *index);
}

// An entry that changes provider stays listed under the old one too: the reader checks each entry, and
// dropping it first could lose it from both after a crash.
void noteAdd(IndexChange& change, const std::string& thumb, const AddPlan& plan) {
    if (auto provider = providerOf(plan.entry.properties))
        change.added[*provider].insert(thumb);
}

} // namespace

std::string formatCertProperties(const CertProperties& p) {
    std::string out;
    if (p.friendlyName)
        out += "friendly_name=" + toHex(*p.friendlyName) + "\n";
    if (p.keyProvInfo) {
        const KeyProvInfo& k = *p.keyProvInfo;
        out += "prov_container=" + toHex(utf16Bytes(k.containerName)) + "\n";
        out += "prov_name=" + toHex(utf16Bytes(k.providerName)) + "\n";
        out += "prov_type=" + numberHex(k.providerType) + "\n";
        out += "prov_flags=" + numberHex(k.flags) + "\n";
        out += "prov_keyspec=" + numberHex(k.keySpec) + "\n";
    }
    return out;
}

// Unknown keys are ignored, so a later version may add properties.
CertProperties parseCertProperties(std::string_view text) {
    CertProperties p;
    KeyProvInfo k;
    bool anyProv = false;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, eq);
        auto bytes = fromHex(line.substr(eq + 1));
        if (!bytes)
            continue;
        auto number = [&] {
            std::uint32_t v = 0;
            for (std::uint8_t b : *bytes)
                v = (v << 8) | b;
            return v;
        };
        if (key == "friendly_name") {
            p.friendlyName = *bytes;
        } else if (key == "prov_container") {
            k.containerName = utf16Text(*bytes), anyProv = true;
        } else if (key == "prov_name") {
            k.providerName = utf16Text(*bytes), anyProv = true;
        } else if (key == "prov_type") {
            k.providerType = number(), anyProv = true;
        } else if (key == "prov_flags") {
            k.flags = number(), anyProv = true;
        } else if (key == "prov_keyspec") {
            k.keySpec = number(), anyProv = true;
        }
    }
    if (anyProv)
        p.keyProvInfo = k;
    return p;
}

std::string sha1Thumbprint(std::span<const std::uint8_t> der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr) != 1)
        return {};
    return toHex(std::span<const std::uint8_t>(md, len));
}

CertStore::CertStore(const CertStore& other)
    : dir_(other.isOpen() ? ::fcntl(other.dir_.get(), F_DUPFD_CLOEXEC, 0) : -1), folder_(other.folder_),
      error_(other.error_) {}

CertStore& CertStore::operator=(const CertStore& other) {
    if (this != &other) {
        dir_.reset(other.isOpen() ? ::fcntl(other.dir_.get(), F_DUPFD_CLOEXEC, 0) : -1);
        folder_ = other.folder_;
        error_ = other.error_;
    }
    return *this;
}

bool CertStore::isOpen() const {
    return dir_.get() >= 0;
}

StoreResult CertStore::failed(StoreResult result, std::string why) {
    error_ = std::move(why);
    return result;
}

bool CertStore::open(std::string_view name) {
    dir_.reset(-1);
    folder_.clear();
    error_.clear();
    const std::string canonical = upper(name);
    if (std::find(std::begin(kNames), std::end(kNames), canonical) == std::end(kNames)) {
        error_ = "no certificate store is named \"" + std::string(name) + "\"";
        return false;
    }
    // The data folder's parent is the user's choice (XDG_DATA_HOME) and may be a link; from there on
    // every folder is ours.
    const fs::path data = userDataDir();
    fs::path where = data.parent_path();
    if (!ensureDir(where, 0700)) {
        error_ = where.string() + ": the folder cannot be created";
        return false;
    }
    UniqueFd at(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) {
        error_ = where.string() + ": " + std::strerror(errno);
        return false;
    }
    for (const std::string& component : {data.filename().string(), std::string("certstores"), canonical}) {
        where /= component;
        if (::mkdirat(at.get(), component.c_str(), 0700) != 0 && errno != EEXIST) {
            error_ = where.string() + ": the folder cannot be created: " + std::strerror(errno);
            return false;
        }
        UniqueFd next(::openat(at.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0) {
            error_ = where.string() + " is not a folder (links are refused): " + std::strerror(errno);
            return false;
        }
        // Another user who can write here could swap the folders below for links to anywhere.
        if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
            error_ = where.string() + " is refused: it must belong to you and no one else may write to it";
            return false;
        }
        at = std::move(next);
    }
    dir_ = std::move(at);
    folder_ = where;
    return true;
}

std::optional<StoredCert> CertStore::load(const std::string& thumbprint) const {
    StoredCert c;
    std::string der;
    if (!readStoreFile(dir_.get(), thumbprint + ".cer", der))
        return std::nullopt;
    c.der.assign(der.begin(), der.end());
    // A file whose bytes do not match its name is not an entry of ours.
    c.thumbprint = sha1Thumbprint(c.der);
    if (c.thumbprint != thumbprint)
        return std::nullopt;
    std::string props;
    if (readStoreFile(dir_.get(), thumbprint + ".props", props))
        c.properties = parseCertProperties(props);
    return c;
}

std::size_t CertStore::removeStaleTemporaries() {
    if (!isOpen())
        return 0;
    StoreLock lock(dir_.get());
    if (!lock.held())
        return 0;
    // While the index holds, no file was made since the last complete write: no temporaries either.
    if (currentIndex(dir_.get()))
        return 0;
    std::size_t removed = 0;
    rebuildIndex(dir_.get(), &removed);
    return removed;
}

std::size_t removeStaleCertStoreTemporaries() {
    std::size_t removed = 0;
    for (const std::string_view name : kNames) {
        struct stat st {};
        if (::lstat(certStoreDir(name).c_str(), &st) != 0)
            continue; // never made: nothing to remove, and no folder to make now
        CertStore store;
        if (store.open(name))
            removed += store.removeStaleTemporaries();
    }
    return removed;
}

StoreResult CertStore::add(std::span<const std::uint8_t> der, const CertProperties& properties,
                           AddDisposition disposition, StoredCert* stored) {
    if (!isOpen())
        return StoreResult::NotOpen;
    if (der.empty() || !isOneCertificate(der))
        return StoreResult::BadCertificate;
    const AddRequest request{der, properties, disposition};
    const StoreResult result = addAll({&request, 1}).front();
    if (stored && result != StoreResult::IoError && result != StoreResult::NotOpen)
        if (auto now = find(sha1Thumbprint(der)))
            *stored = std::move(*now);
    return result;
}

std::vector<StoreResult> CertStore::addAll(std::span<const AddRequest> requests) {
    std::vector<StoreResult> results(requests.size(), StoreResult::NotOpen);
    if (!isOpen())
        return results;
    StoreLock lock(dir_.get());
    if (!lock.held()) {
        failed(StoreResult::IoError, folder_.string() + "/.lock: " + std::strerror(errno));
        std::fill(results.begin(), results.end(), StoreResult::IoError);
        return results;
    }
    std::optional<IndexState> index = currentIndexOrCleanUp(dir_.get());
    // Entries as the requests before leave them: a later request sees them before they are on disk.
    std::map<std::string, StoredCert> staged;
    std::vector<std::pair<std::size_t, AddPlan>> plans;
    IndexChange change;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const AddRequest& r = requests[i];
        if (r.der.empty() || !isOneCertificate(r.der)) {
            results[i] = StoreResult::BadCertificate;
            continue;
        }
        const std::string thumb = sha1Thumbprint(r.der);
        const auto seen = staged.find(thumb);
        const std::optional<StoredCert> existing =
            seen != staged.end() ? std::optional(seen->second) : load(thumb);
        AddPlan plan = planAdd(thumb, r.der, r.properties, r.disposition, existing);
        results[i] = plan.result;
        if (!plan.writeProperties && !plan.writeCertificate)
            continue;
        noteAdd(change, thumb, plan);
        staged[thumb] = plan.entry;
        plans.emplace_back(i, std::move(plan));
    }
    if (plans.empty())
        return results;
    AtomicFileGroup files;
    if (index && !stageIndex(files, dir_.get(), *index, change)) {
        files.discardFrom(0);
        index.reset();
    }
    std::vector<std::size_t> writers;
    for (const auto& [i, plan] : plans) {
        if (const int err = stage(files, dir_.get(), plan.entry.thumbprint, plan); err != 0) {
            // The index then names an entry that is not there, which its readers allow for.
            results[i] = failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(err));
            continue;
        }
        writers.push_back(i);
    }
    if (const int err = files.commit(); err != 0) {
        failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(err));
        for (const std::size_t i : writers)
            results[i] = StoreResult::IoError;
    }
    // Whatever was renamed or put back, the index names at least the entries there are.
    if (index)
        setStamp(dir_.get(), *index);
    return results;
}

std::vector<StoredCert> CertStore::enumerate() const {
    std::vector<StoredCert> out;
    if (!isOpen())
        return out;
    // A descriptor of its own: reading moves its position, not the store's.
    DIR* d = ::fdopendir(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d)
        return out;
    std::vector<std::string> thumbs;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() == 44 && n.compare(40, 4, ".cer") == 0 &&
            isThumbprint(std::string_view(n).substr(0, 40)))
            thumbs.push_back(n.substr(0, 40));
    }
    ::closedir(d);
    std::sort(thumbs.begin(), thumbs.end());
    for (const auto& t : thumbs)
        if (auto c = load(t))
            out.push_back(std::move(*c));
    return out;
}

std::optional<StoredCert> CertStore::find(std::string_view thumbprint) const {
    const std::string t = upper(thumbprint);
    if (!isOpen() || !isThumbprint(t))
        return std::nullopt;
    return load(t);
}

std::optional<StoredCert> CertStore::findByDer(std::span<const std::uint8_t> der) const {
    auto c = find(sha1Thumbprint(der));
    if (c && std::equal(c->der.begin(), c->der.end(), der.begin(), der.end()))
        return c;
    return std::nullopt;
}

StoreResult CertStore::remove(std::string_view thumbprint) {
    const std::string t(thumbprint);
    return removeAll({&t, 1}).front();
}

StoreResult CertStore::removeLocked(const std::string& t, IndexChange& change) {
    std::string props;
    const bool hasProps = readStoreFile(dir_.get(), t + ".props", props);
    // The certificate file first: without it the entry is gone, a left-over .props is ignored.
    if (::unlinkat(dir_.get(), (t + ".cer").c_str(), 0) != 0)
        return errno == ENOENT ? StoreResult::NotFound
                               : failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(errno));
    ::unlinkat(dir_.get(), (t + ".props").c_str(), 0);
    if (hasProps)
        if (auto provider = providerOf(parseCertProperties(props)))
            change.dropped[*provider].insert(t);
    return StoreResult::Ok;
}

std::vector<StoreResult> CertStore::removeAll(std::span<const std::string> thumbprints) {
    std::vector<StoreResult> results(thumbprints.size(), StoreResult::NotOpen);
    // Nothing to remove costs nothing: no lock, no look at the folder.
    if (!isOpen() || thumbprints.empty())
        return results;
    StoreLock lock(dir_.get());
    if (!lock.held()) {
        failed(StoreResult::IoError, folder_.string() + "/.lock: " + std::strerror(errno));
        std::fill(results.begin(), results.end(), StoreResult::IoError);
        return results;
    }
    std::optional<IndexState> index = currentIndexOrCleanUp(dir_.get());
    IndexChange change;
    bool removedAny = false;
    for (std::size_t i = 0; i < thumbprints.size(); ++i) {
        const std::string t = upper(thumbprints[i]);
        results[i] = isThumbprint(t) ? removeLocked(t, change) : StoreResult::NotFound;
        removedAny = removedAny || results[i] == StoreResult::Ok;
    }
    if (!removedAny)
        return results;
    rewriteIndexAfterRemoval(dir_.get(), index, change);
    ::fsync(dir_.get());
    return results;
}

std::vector<StoredCert> CertStore::pickedLocked(const ProviderPick& pick, std::optional<IndexState>& index,
                                                bool withCertificates) const {
    std::vector<StoredCert> out;
    auto picked = [&](const StoredCert& c) {
        return c.properties.keyProvInfo && pick(c.properties.keyProvInfo->providerName);
    };
    index = currentIndex(dir_.get());
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!index)
            index = rebuildIndex(dir_.get());
        if (!index)
            break;
        std::set<std::string> thumbs;
        bool whole = true;
        for (const auto& provider : index->providers) {
            if (!pick(provider))
                continue;
            auto listed = readIndexFile(dir_.get(), provider);
            if (!listed) {
                whole = false;
                break;
            }
            thumbs.merge(*listed);
        }
        if (!whole) {
            index.reset();
            continue;
        }
        // The index may name more than there is, and an entry rewritten by another hand may name
        // another provider now: each is read and checked.
        for (const auto& t : thumbs) {
            std::optional<StoredCert> c;
            std::string props;
            if (withCertificates)
                c = load(t);
            else if (readStoreFile(dir_.get(), t + ".props", props))
                c = StoredCert{t, {}, parseCertProperties(props)};
            if (c && picked(*c))
                out.push_back(std::move(*c));
        }
        return out;
    }
    // No index can be kept (a full disk, say): every entry is read.
    index.reset();
    for (auto& c : enumerate())
        if (picked(c))
            out.push_back(std::move(c));
    return out;
}

std::vector<StoredCert> CertStore::entriesOfProviders(const ProviderPick& pick) {
    if (!isOpen())
        return {};
    StoreLock lock(dir_.get());
    if (!lock.held())
        return {};
    std::optional<IndexState> index;
    return pickedLocked(pick, index, true);
}

std::vector<std::string> CertStore::removeEntriesOfProviders(const ProviderPick& pick,
                                                             const EntryPick& doomed) {
    std::vector<std::string> removed;
    if (!isOpen())
        return removed;
    StoreLock lock(dir_.get());
    if (!lock.held()) {
        failed(StoreResult::IoError, folder_.string() + "/.lock: " + std::strerror(errno));
        return removed;
    }
    std::optional<IndexState> index;
    IndexChange change;
    // Only the properties are read: the certificate file goes by its name.
    for (auto& c : pickedLocked(pick, index, false)) {
        if (!doomed(c.thumbprint, c.properties))
            continue;
        // The certificate file first: without it the entry is gone, a left-over .props is ignored.
        if (::unlinkat(dir_.get(), (c.thumbprint + ".cer").c_str(), 0) != 0) {
            if (errno != ENOENT)
                failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(errno));
            continue;
        }
        ::unlinkat(dir_.get(), (c.thumbprint + ".props").c_str(), 0);
        change.dropped[c.properties.keyProvInfo->providerName].insert(c.thumbprint);
        removed.push_back(c.thumbprint);
    }
    if (removed.empty())
        return removed;
    rewriteIndexAfterRemoval(dir_.get(), index, change);
    ::fsync(dir_.get());
    return removed;
}

StoreResult CertStore::setProperties(std::string_view thumbprint, const CertProperties& properties) {
    const std::string t = upper(thumbprint);
    if (!isOpen())
        return StoreResult::NotOpen;
    StoreLock lock(dir_.get());
    if (!lock.held())
        return failed(StoreResult::IoError, folder_.string() + "/.lock: " + std::strerror(errno));
    if (!isThumbprint(t) || !load(t))
        return StoreResult::NotFound;
    std::optional<IndexState> index = currentIndexOrCleanUp(dir_.get());
    IndexChange change;
    if (auto provider = providerOf(properties))
        change.added[*provider].insert(t);
    AtomicFileGroup files;
    if (index && !stageIndex(files, dir_.get(), *index, change)) {
        files.discardFrom(0);
        index.reset();
    }
    int err = files.add(dir_.get(), t + ".props", formatCertProperties(properties), 0600);
    if (err == 0)
        err = files.commit();
    if (index)
        setStamp(dir_.get(), *index);
    if (err != 0)
        return failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(err));
    return StoreResult::Ok;
}

} // namespace cv5::platform
