#pragma once
// HKEY_LOCAL_MACHINE keys with typed values, shaped after RegOpenKeyEx/RegCreateKeyEx/RegQueryValueEx/
// RegSetValueEx/RegDeleteValue/RegCloseKey, with the Windows result numbers. Backed by one file
// (paths.h: registryFile()) in the registry-export text format (registry_file.h).
//
// Every query looks at the file afresh, so a key open in one program sees what another wrote: the parsed
// file is kept for the next query only while the file is the same one, unchanged. Every write
// takes an exclusive lock on the sibling file "<file>.lock", re-reads and parses the file, applies the
// change and replaces the file atomically (temporary file in the same folder, fsync, rename), so
// concurrent writer processes never lose each other's values; under that lock it also removes the
// temporaries of writers that were killed. A file that cannot be parsed is never
// written over: the write fails with kErrorInvalidData and a text naming the line.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv5::platform {

namespace regfile {
struct Document;
}
struct ParsedRegistryFile;

inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorFileNotFound = 2;
inline constexpr long kErrorAccessDenied = 5;
inline constexpr long kErrorInvalidHandle = 6;
inline constexpr long kErrorInvalidData = 13;
inline constexpr long kErrorInvalidParameter = 87;
inline constexpr long kErrorMoreData = 234;
inline constexpr long kErrorRegistryIo = 1016;

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// The product's key below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kProductKey = "SOFTWARE\\Quillant\\Corvalin CV5";

class RegistryKey {
public:
    enum class Access { Read, Write };

    RegistryKey() = default; // uses registryFile() at open time
    explicit RegistryKey(std::filesystem::path file) : file_(std::move(file)) {}

    // Key paths are below HKEY_LOCAL_MACHINE, '\'-separated; a trailing '\' is allowed. Key and value
    // names compare without regard to ASCII case.
    // Opens an existing key. Write access fails with kErrorAccessDenied when the file (or, while it does
    // not exist, its folder) is not writable by the caller.
    long open(std::string_view path, Access access);
    // Opens the key for writing, creating it and its parents when missing.
    long create(std::string_view path);
    void close();
    bool isOpen() const { return open_; }

    // RegQueryValueEx: size is in/out. With data null, reports the size. A buffer too small gives
    // kErrorMoreData and the needed size. type may be null.
    long queryValue(std::string_view name, std::uint32_t* type, std::uint8_t* data, std::uint32_t* size);
    std::optional<std::vector<std::uint8_t>> queryValue(std::string_view name, std::uint32_t* type = nullptr);
    // REG_SZ/REG_EXPAND_SZ data as UTF-16, up to the first NUL (an odd last byte is ignored).
    std::optional<std::u16string> queryString(std::string_view name);

    // The data is stored byte-exact (a REG_SZ need not be terminated or of even length). A key deleted
    // since it was opened stays deleted: the write fails with kErrorFileNotFound.
    long setValue(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size);
    // Stores the text as REG_SZ in UTF-16LE with its terminating NUL.
    long setString(std::string_view name, std::u16string_view text);
    long setDword(std::string_view name, std::uint32_t value);
    long deleteValue(std::string_view name);

    // Explanation of the last failure ("HKLM.reg line 7: ..." for a malformed file).
    const std::string& lastErrorText() const { return error_; }

private:
    long fail(long code, std::string text);
    // Brings parsed_ up to date with the file.
    long readDocument();
    long checkWritable();
    template <class Change> long modify(Change&& change);

    std::filesystem::path file_;
    std::filesystem::path openFile_;
    std::string path_;
    Access access_ = Access::Read;
    bool open_ = false;
    std::string error_;
    // Shared by copies; never changed once parsed, a newer file gets a new one.
    std::shared_ptr<const ParsedRegistryFile> parsed_;
};

} // namespace cv5::platform
