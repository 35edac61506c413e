/*
 * Implements RegistryKey over one text file. open and create check the key path, choose the file,
 * check that it can be written when asked, and then bring the cached parse up to date. Every query
 * calls readDocument, which reuses parsed_ while the file's identity is unchanged. Every write
 * goes through modify. modify takes an exclusive flock on the sibling lock file, re-reads the
 * file, applies a change callback to a private copy of the document, and replaces the file. Errors
 * from the system are turned into the Windows result numbers by codeForErrno.
 */
#include "platform/registry.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/registry_file.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv5::platform {
namespace fs = std::filesystem;

namespace {

using Fd = UniqueFd;

// Permission-like failures (EACCES, EPERM, EROFS, ENOTDIR) become access denied and ENOENT becomes
// not found; anything else, such as EIO or ENOSPC, falls through to the generic registry I/O code.
long codeForErrno(int e) {
    switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOTDIR:
        return kErrorAccessDenied;
    case ENOENT:
        return kErrorFileNotFound;
    default:
        return kErrorRegistryIo;
    }
}

// Strips one trailing '\' and checks that no component is empty or holds a control character.
std::optional<std::string> normalisePath(std::string_view path) {
    // Only one trailing separator is removed, so "SOFTWARE\\A\\" becomes "SOFTWARE\\A".
    if (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    // A leading separator or a doubled one would mean an empty component, and an empty path names
    // no key.
    if (path.empty() || path.front() == '\\' || path.find("\\\\") != std::string_view::npos)
        return std::nullopt;
    // The byte is tested as unsigned char, so UTF-8 bytes of 0x80 and above pass and only the
    // control range below 0x20 is refused.
    for (unsigned char c : path)
        if (c < 0x20)
            return std::nullopt;
    return std::string(path);
}

// The empty name is accepted; serialize writes a value with an empty name as '@'.
bool validValueName(std::string_view name) {
    for (unsigned char c : name)
        if (c < 0x20)
            return false;
    return true;
}

} // namespace

// The file as parsed, with what identifies the version read: its descriptor stays open, so the inode
// cannot be reused by a later file while the identity is compared against it.
struct ParsedRegistryFile {
    fs::path file;
    // Set when open reported ENOENT; doc then stays a default, empty document and fd stays unset.
    bool missing = false;
    UniqueFd fd;
    // Filled by fstat on fd, so it describes the very inode whose bytes were parsed.
    struct stat identity {};
    regfile::Document doc;

    // Same file (not replaced by a rename) with the same size and times: unchanged.
    bool current() const {
        // If stat fails, the cache counts as current only when the file was missing before and is
        // still missing; any other error forces a re-read. Replacement by rename gives a new
        // inode, so st_ino differs even when size and times match.
        struct stat now {};
        if (::stat(file.c_str(), &now) != 0)
            return missing && errno == ENOENT;
        return !missing && now.st_dev == identity.st_dev && now.st_ino == identity.st_ino &&
               now.st_size == identity.st_size && now.st_mtim.tv_sec == identity.st_mtim.tv_sec &&
               now.st_mtim.tv_nsec == identity.st_mtim.tv_nsec &&
               now.st_ctim.tv_sec == identity.st_ctim.tv_sec &&
               now.st_ctim.tv_nsec == identity.st_ctim.tv_nsec;
    }
};

namespace {

// Reads the whole file from its descriptor.
bool readAll(int fd, std::string& out, int& err) {
    // Loops until read returns 0 at end of file, retrying EINTR; on any other error out keeps the
    // bytes read so far and err carries errno.
    out.clear();
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            return false;
        }
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

} // namespace

// Returns at once when the cached parse is of the same file and still current. Otherwise it reads
// into a fresh object, which is installed only when the read and the parse both succeed, so a
// failure leaves the earlier parse in place. A missing file counts as success with an empty
// document.
long RegistryKey::readDocument() {
    if (parsed_ && parsed_->file == openFile_ && parsed_->current())
        return kErrorSuccess;
    auto fresh = std::make_shared<ParsedRegistryFile>();
    fresh->file = openFile_;
    fresh->fd.reset(::open(openFile_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fresh->fd.get() < 0) {
        // errno is saved before strerror or any other call can overwrite it.
        const int err = errno;
        if (err == ENOENT) {
            fresh->missing = true;
            parsed_ = std::move(fresh);
            return kErrorSuccess;
        }
        return fail(codeForErrno(err), openFile_.string() + ": " + std::strerror(err));
    }
    std::string text;
    int err = 0;
    // fstat on the open descriptor, not stat on the path: a rename between open and stat could
    // otherwise pair these bytes with another file's identity.
    if (::fstat(fresh->fd.get(), &fresh->identity) != 0)
        err = errno;
    if (err != 0 || !readAll(fresh->fd.get(), text, err))
        return fail(codeForErrno(err), openFile_.string() + ": " + std::strerror(err));
    regfile::ParseError perr;
    auto doc = regfile::parse(text, perr);
    if (!doc)
        return fail(kErrorInvalidData, openFile_.filename().string() + " line " + std::to_string(perr.line) +
                                           ": " + perr.message);
    fresh->doc = std::move(*doc);
    parsed_ = std::move(fresh);
    return kErrorSuccess;
}

// Does not open or create anything. It only predicts whether the later write can succeed, so the
// caller gets the failure before any work.
long RegistryKey::checkWritable() {
    // Effective ids, as the open for writing would be checked.
    if (::faccessat(AT_FDCWD, openFile_.c_str(), W_OK, AT_EACCESS) == 0)
        return kErrorSuccess;
    int err = errno;
    if (err == ENOENT) {
        // The file is created on the first write: the nearest existing folder must allow that.
        fs::path dir = openFile_.parent_path();
        struct stat st {};
        // Climbs toward the root while each folder is missing; the stop at dir == parent_path ends
        // the loop at "/". For /a/b/c/HKLM.reg with only /a present, it tries /a/b/c, then /a/b,
        // then stops at /a.
        while (!dir.empty() && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT && dir != dir.parent_path())
            dir = dir.parent_path();
        // Creating entries needs both write and search permission on the folder that will receive
        // them; ensureDir in modify makes the missing folders below it.
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
            return kErrorSuccess;
        return fail(kErrorAccessDenied, openFile_.string() + ": its folder cannot be written");
    }
    // Every other errno, such as EROFS or EACCES, is reported as access denied with the system's
    // text.
    return fail(kErrorAccessDenied, openFile_.string() + ": " + std::strerror(err));
}

// change receives a copy of the current document and a changed flag. It returns a result code, and
// the file is rewritten only when it returns success and has set changed.
template <class Change> long RegistryKey::modify(Change&& change) {
    if (!ensureDir(openFile_.parent_path(), 0755))
        return fail(kErrorAccessDenied, openFile_.parent_path().string() + ": folder cannot be created");
    // In a folder anyone may write to (without the sticky bit) another user could swap the temporary
    // between its writing and its rename, and so choose what every program reads next.
    if (struct stat dirStat{}; ::stat(openFile_.parent_path().c_str(), &dirStat) == 0 &&
                               (dirStat.st_mode & S_IWOTH) && !(dirStat.st_mode & S_ISVTX))
        return fail(kErrorAccessDenied,
                    openFile_.parent_path().string() + ": any user may write to this folder");
    const fs::path lockPath = openFile_.string() + ".lock";
    // O_NOFOLLOW refuses a symbolic link at the lock path, so the lock file cannot be redirected
    // to another file.
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (lock.get() < 0) // a reader-only lock file still serialises writers
        lock.reset(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (lock.get() < 0)
        return fail(codeForErrno(errno), lockPath.string() + ": " + std::strerror(errno));
    // Blocks until every other writer has released the lock; an interrupted wait is retried.
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return fail(kErrorRegistryIo, lockPath.string() + ": " + std::strerror(errno));
    }
    // Every writer holds the lock: a temporary of the file seen now was left by a killed one.
    removeStaleTemporaries(openFile_, std::chrono::seconds(0));
    // The re-read happens under the lock, so a value written by another process since this key was
    // opened is part of the document the change is applied to.
    if (long rc = readDocument(); rc != kErrorSuccess)
        return rc;
    // parsed_ is const and may be shared with copies of this key, so the change works on its own
    // copy.
    regfile::Document doc = parsed_->doc;
    bool changed = false;
    // When nothing changed, this returns success without writing, for example when create is
    // called on a key that is already listed.
    if (long rc = change(doc, changed); rc != kErrorSuccess || !changed)
        return rc;
    // The rename gives the file a new inode, so the next readDocument finds parsed_ no longer
    // current and parses the new file.
    if (int err = replaceFileAtomically(openFile_, regfile::serialize(doc), 0644); err != 0)
        return fail(codeForErrno(err), openFile_.string() + ": " + std::strerror(err));
    return kErrorSuccess;
}

long RegistryKey::open(std::string_view path, Access access) {
    // Closing first means a failed open leaves the key closed, not open on its old path.
    close();
    error_.clear();
    auto norm = normalisePath(path);
    if (!norm)
        return fail(kErrorInvalidParameter, "malformed key path");
    // The file is chosen on each open, so a default-constructed key follows registryFile() at the
    // time of opening.
    openFile_ = file_.empty() ? registryFile() : file_;
    if (access == Access::Write) {
        if (long rc = checkWritable(); rc != kErrorSuccess)
            return rc;
    }
    if (long rc = readDocument(); rc != kErrorSuccess)
        return rc;
    if (!parsed_->doc.findKey(*norm))
        return fail(kErrorFileNotFound, "key not found: " + *norm);
    path_ = *norm;
    access_ = access;
    open_ = true;
    return kErrorSuccess;
}

// Checks writability before modify, so a permission failure is reported before any folder or lock
// file is created.
long RegistryKey::create(std::string_view path) {
    close();
    error_.clear();
    auto norm = normalisePath(path);
    if (!norm)
        return fail(kErrorInvalidParameter, "malformed key path");
    openFile_ = file_.empty() ? registryFile() : file_;
    if (long rc = checkWritable(); rc != kErrorSuccess)
        return rc;
    long rc = modify([&](regfile::Document& doc, bool& changed) {
        doc.ensureKey(*norm, changed);
        return kErrorSuccess;
    });
    if (rc != kErrorSuccess)
        return rc;
    path_ = *norm;
    access_ = Access::Write;
    open_ = true;
    return kErrorSuccess;
}

// parsed_ and openFile_ are kept, so reopening a key of the same file can reuse the cached parse.
void RegistryKey::close() {
    open_ = false;
    path_.clear();
}

// The cases are decided in this order. Without size, only the type is reported. Without data,
// *size receives the needed size. When the buffer is too small, the result is kErrorMoreData with
// the needed size. For example, a REG_DWORD with *size == 2 sets *size to 4 and fails.
long RegistryKey::queryValue(std::string_view name, std::uint32_t* type, std::uint8_t* data,
                             std::uint32_t* size) {
    if (!open_)
        return fail(kErrorInvalidHandle, "key is not open");
    if (data && !size)
        return fail(kErrorInvalidParameter, "a data buffer needs its size");
    if (long rc = readDocument(); rc != kErrorSuccess)
        return rc;
    const regfile::Key* key = parsed_->doc.findKey(path_);
    const regfile::Value* v = key ? regfile::findValue(*key, name) : nullptr;
    if (!v)
        return fail(kErrorFileNotFound, "value not found: " + std::string(name));
    if (type)
        *type = v->type;
    const auto needed = static_cast<std::uint32_t>(v->data.size());
    if (!size)
        return kErrorSuccess;
    if (data && *size < needed) {
        *size = needed;
        return fail(kErrorMoreData, "buffer too small");
    }
    if (data && needed > 0)
        std::memcpy(data, v->data.data(), needed);
    *size = needed;
    return kErrorSuccess;
}

long RegistryKey::setValue(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                           std::size_t size) {
    if (!open_)
        return fail(kErrorInvalidHandle, "key is not open");
    if (access_ != Access::Write)
        return fail(kErrorAccessDenied, "key is open for reading only");
    if (!validValueName(name) || (size > 0 && !data))
        return fail(kErrorInvalidParameter, "invalid value name or data");
    // The bytes are copied before the lock is taken; with size 0 the vector is empty whatever data
    // holds.
    std::vector<std::uint8_t> bytes(data, data + size);
    return modify([&](regfile::Document& doc, bool& changed) {
        // A key deleted since it was opened stays deleted: only create makes keys.
        regfile::Key* key = doc.findKey(path_);
        if (!key)
            return fail(kErrorFileNotFound, "key not found: " + path_);
        if (regfile::Value* v = regfile::findValue(*key, name)) {
            v->type = type;
            v->data = std::move(bytes);
        } else {
            key->values.push_back(regfile::Value{std::string(name), type, std::move(bytes)});
        }
        // changed is set even when the new data equals the old, so every successful setValue
        // rewrites the file.
        changed = true;
        return kErrorSuccess;
    });
}

long RegistryKey::deleteValue(std::string_view name) {
    if (!open_)
        return fail(kErrorInvalidHandle, "key is not open");
    if (access_ != Access::Write)
        return fail(kErrorAccessDenied, "key is open for reading only");
    // A key deleted by another process is reported as a missing value, not a missing key, as in
    // the final case.
    return modify([&](regfile::Document& doc, bool& changed) {
        regfile::Key* key = doc.findKey(path_);
        if (!key)
            return fail(kErrorFileNotFound, "value not found: " + std::string(name));
        for (auto it = key->values.begin(); it != key->values.end(); ++it) {
            // Only the first match is erased; setValue finds an existing value by the same
            // comparison, and parse merges repeated names, so one match is expected.
            if (regfile::namesEqual(it->name, name)) {
                key->values.erase(it);
                changed = true;
                return kErrorSuccess;
            }
        }
        return fail(kErrorFileNotFound, "value not found: " + std::string(name));
    });
}

} // namespace cv5::platform
