#include "platform/registry.h"

#include "platform/win32/text.h"

#include <cstring>
#include <windows.h>

// Keys live below HKEY_LOCAL_MACHINE in the system's registry. The key is opened afresh for every call,
// as the stand-in reads its file afresh, so an open RegistryKey holds no handle. The constructor's file
// has no meaning here.

namespace cv5::platform {
namespace {

// Strips one trailing '\' and checks that no component is empty or holds a control character, as the
// stand-in does (the system would take "A\\B" for "A\B").
std::optional<std::wstring> keyPath(std::string_view path) {
    if (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    if (path.empty() || path.front() == '\\' || path.find("\\\\") != std::string_view::npos)
        return std::nullopt;
    for (unsigned char c : path)
        if (c < 0x20)
            return std::nullopt;
    return win32::wide(path);
}

std::optional<std::wstring> valueName(std::string_view name) {
    for (unsigned char c : name)
        if (c < 0x20)
            return std::nullopt;
    return win32::wide(name);
}

// Owns one open key.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h)
            RegCloseKey(h);
    }
};

} // namespace

long RegistryKey::open(std::string_view path, Access access) {
    close();
    error_.clear();
    auto wpath = keyPath(path);
    if (!wpath)
        return fail(kErrorInvalidParameter, "malformed key path");
    const REGSAM sam = access == Access::Write ? KEY_QUERY_VALUE | KEY_SET_VALUE : KEY_QUERY_VALUE;
    Key key;
    if (LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath->c_str(), 0, sam, &key.h); rc != ERROR_SUCCESS)
        return fail(rc, std::string(path) + ": " + win32::errorText(rc));
    path_ = std::string(path);
    if (!path_.empty() && path_.back() == '\\')
        path_.pop_back();
    access_ = access;
    open_ = true;
    return kErrorSuccess;
}

long RegistryKey::create(std::string_view path) {
    close();
    error_.clear();
    auto wpath = keyPath(path);
    if (!wpath)
        return fail(kErrorInvalidParameter, "malformed key path");
    Key key;
    if (LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, wpath->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key.h, nullptr);
        rc != ERROR_SUCCESS)
        return fail(rc, std::string(path) + ": " + win32::errorText(rc));
    path_ = std::string(path);
    if (!path_.empty() && path_.back() == '\\')
        path_.pop_back();
    access_ = Access::Write;
    open_ = true;
    return kErrorSuccess;
}

void RegistryKey::close() {
    open_ = false;
    path_.clear();
}

long RegistryKey::queryValue(std::string_view name, std::uint32_t* type, std::uint8_t* data,
                             std::uint32_t* size) {
    if (!open_)
        return fail(kErrorInvalidHandle, "key is not open");
    if (data && !size)
        return fail(kErrorInvalidParameter, "a data buffer needs its size");
    auto wname = valueName(name);
    if (!wname)
        return fail(kErrorFileNotFound, "value not found: " + std::string(name));
    Key key;
    if (LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::wide(path_)->c_str(), 0, KEY_QUERY_VALUE, &key.h);
        rc != ERROR_SUCCESS)
        return fail(rc, path_ + ": " + win32::errorText(rc));
    DWORD t = 0;
    DWORD n = size ? *size : 0;
    LONG rc = RegQueryValueExW(key.h, wname->c_str(), nullptr, &t, data, size ? &n : nullptr);
    if (rc == ERROR_FILE_NOT_FOUND)
        return fail(kErrorFileNotFound, "value not found: " + std::string(name));
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA)
        return fail(rc, std::string(name) + ": " + win32::errorText(rc));
    if (type)
        *type = t;
    if (size)
        *size = n;
    return rc == ERROR_MORE_DATA ? fail(kErrorMoreData, "buffer too small") : kErrorSuccess;
}

long RegistryKey::setValue(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                           std::size_t size) {
    if (!open_)
        return fail(kErrorInvalidHandle, "key is not open");
    if (access_ != Access::Write)
        return fail(kErrorAccessDenied, "key is open for reading only");
    auto wname = valueName(name);
    if (!wname || (size > 0 && !data) || size > 0xFFFFFFFFu)
        return fail(kErrorInvalidParameter, "invalid value name or data");
    Key key;
    if (LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::wide(path_)->c_str(), 0, KEY_SET_VALUE, &key.h);
        rc != ERROR_SUCCESS)
        return fail(rc, path_ + ": " + win32::errorText(rc));
    // The bytes go in as they are: a REG_SZ need not be terminated nor of even length. The call looks at
    // the character after a string's data and, when that is a NUL, stores it too: a copy followed by a
    // non-NUL character keeps the count exact (and keeps the call inside our buffer).
    std::vector<std::uint8_t> bytes(data, data + size);
    bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF});
    if (LONG rc = RegSetValueExW(key.h, wname->c_str(), 0, type, bytes.data(), static_cast<DWORD>(size));
        rc != ERROR_SUCCESS)
        return fail(rc, std::string(name) + ": " + win32::errorText(rc));
    return kErrorSuccess;
}

long RegistryKey::deleteValue(std::string_view name) {
    if (!open_)
        return fail(kErrorInvalidHandle, "key is not open");
    if (access_ != Access::Write)
        return fail(kErrorAccessDenied, "key is open for reading only");
    auto wname = valueName(name);
    if (!wname)
        return fail(kErrorFileNotFound, "value not found: " + std::string(name));
    Key key;
    if (LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::wide(path_)->c_str(), 0, KEY_SET_VALUE, &key.h);
        rc != ERROR_SUCCESS)
        return fail(rc, path_ + ": " + win32::errorText(rc));
    if (LONG rc = RegDeleteValueW(key.h, wname->c_str()); rc != ERROR_SUCCESS)
        return fail(rc, std::string(name) + ": " + win32::errorText(rc));
    return kErrorSuccess;
}

} // namespace cv5::platform
