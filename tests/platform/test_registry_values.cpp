// What every backend's registry must do alike: typed values kept byte for byte, names without regard
// to case, the size protocol of RegQueryValueEx, and the errors of missing and malformed keys.
#include "isolated.h"
#include "platform/registry.h"

#include <functional>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/paths.h"

#include <fstream>
#endif

using namespace cv5::platform;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A std::string copy of kProductKey, so paths below it can be built with +, as kKey + "\\Sub" does
// later.
const std::string kKey(kProductKey);

// Lays out each UTF-16 code unit low byte first, as REG_SZ data is stored, and adds one two-byte
// zero when terminate is set; u"ab" with terminate gives 61 00 62 00 00 00, six bytes, and a
// surrogate pair goes in as two units.
Bytes utf16le(std::u16string_view s, bool terminate) {
    Bytes b;
    for (char16_t u : s)
        b.insert(b.end(), {static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>(u >> 8)});
    if (terminate)
        b.insert(b.end(), {0, 0});
    return b;
}

// Deletes the product key and everything below it, as another program would, leaving its parent.
void deleteProductKeyElsewhere() {
#ifdef _WIN32
    // Each char is widened to one wchar_t, which keeps ASCII path characters unchanged.
    const std::wstring path(kKey.begin(), kKey.end());
    // RegDeleteTreeW removes the key with all its subkeys and values, relative to
    // HKEY_LOCAL_MACHINE.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()), ERROR_SUCCESS);
#else
    // Here the registry is a file in .reg format; truncating it and writing only the header and
    // the parent's section leaves the parent with no values and no product key below it.
    std::ofstream(registryFile(), std::ios::binary | std::ios::trunc)
        << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant]\n\n";
#endif
}

class RegistryValues : public ::testing::Test {
protected:
    // A member, so it is built before each test body and destroyed after it.
    cv5::test::IsolatedRegistry isolated;
};

} // namespace

TEST_F(RegistryValues, RoundTripByteExact) {
    // 259 and 260 bytes: one either side of MAX_PATH, odd and even, neither terminated.
    Bytes odd259 = utf16le(std::u16string(129, u'p'), false);
    // 129 units make 258 bytes, and one more byte makes an odd length that no UTF-16 string could
    // give.
    odd259.push_back('x');
    // 129 units plus the two-byte terminator make 260.
    const Bytes even260 = utf16le(std::u16string(129, u'q'), true);
    ASSERT_EQ(odd259.size(), 259u);
    ASSERT_EQ(even260.size(), 260u);
    struct Case {
        std::string name;
        std::uint32_t type;
        Bytes data;
    } cases[] = {
        {"259", kRegSz, odd259},
        {"260", kRegSz, even260},
        {"clean", kRegSz, utf16le(u"C:\\Program Files\\Quillant \"CV5\"", true)},
        {"no bytes", kRegSz, {}},
        {"unterminated", kRegSz, utf16le(u"abc", false)},
        {"embedded nul", kRegSz, utf16le(u"a\0b", true)},
        {"non-ascii", kRegSz, utf16le(u"\x00E9t\x00E9 \x20AC \xD83D\xDE00", true)},
        {"binary", kRegBinary, {0, 1, 2, 0xFE, 0xFF}},
        {"dword", kRegDword, {0x78, 0x56, 0x34, 0x12}},
        {"qword", kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"expand", kRegExpandSz, utf16le(u"%ProgramFiles%\\x", true)},
        {"multi", kRegMultiSz, utf16le(std::u16string(u"a\0bc\0\0", 6), false)},
        {"", kRegSz, utf16le(u"default value", true)},
        {"back\\slash", kRegDword, {1, 0, 0, 0}},
        {"\xC3\xA9t\xC3\xA9", kRegBinary, {9}},
    };
    // Values are written through one key object and read back through a second one opened
    // separately.
    RegistryKey writer;
    ASSERT_EQ(writer.create(kKey), kErrorSuccess) << writer.lastErrorText();
    for (const auto& c : cases)
        ASSERT_EQ(writer.setValue(c.name, c.type, c.data.data(), c.data.size()), kErrorSuccess) << c.name;

    RegistryKey reader;
    ASSERT_EQ(reader.open(kKey, RegistryKey::Access::Read), kErrorSuccess) << reader.lastErrorText();
    for (const auto& c : cases) {
        // 999 is no registry type, so a query that never sets type fails the check below.
        std::uint32_t type = 999;
        auto got = reader.queryValue(c.name, &type);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        // Whole byte vectors are compared, so a dropped odd byte, an added or removed terminator,
        // or a changed embedded zero shows as a difference.
        EXPECT_EQ(*got, c.data) << c.name;
    }
    // The helper reads up to the terminator and ignores an odd last byte.
    EXPECT_EQ(reader.queryString("259"), std::u16string(129, u'p'));
    // The read stops at the first zero unit, so "a\0b" comes back as "a".
    EXPECT_EQ(reader.queryString("embedded nul"), u"a");
}

TEST_F(RegistryValues, NamesIgnoreCaseAndReadOnlyKeysRefuseWrites) {
    RegistryKey key;
    // create accepts a trailing backslash on the path.
    ASSERT_EQ(key.create(kKey + "\\"), kErrorSuccess) << key.lastErrorText();
    ASSERT_EQ(key.setString("Path", u"C:\\Quillant"), kErrorSuccess);
    ASSERT_EQ(key.setString("PATH", u"C:\\q"), kErrorSuccess); // same value
    ASSERT_EQ(key.setDword("Count", 7), kErrorSuccess);

    RegistryKey reader;
    // Another letter case of the path opens the key created through kKey.
    ASSERT_EQ(reader.open("software\\QUILLANT\\corvalin cv5", RegistryKey::Access::Read), kErrorSuccess);
    // The value written last wins under either spelling: "PATH" replaced "Path".
    EXPECT_EQ(reader.queryString("path"), u"C:\\q");
    EXPECT_FALSE(reader.queryString("Count")); // not a string
    EXPECT_FALSE(reader.queryString("missing"));
    // A key opened for reading refuses both a write and a delete with access denied.
    EXPECT_EQ(reader.setString("x", u"y"), kErrorAccessDenied);
    EXPECT_EQ(reader.deleteValue("Path"), kErrorAccessDenied);

    // Deletion goes through key, which create opened for writing.
    ASSERT_EQ(key.deleteValue("pAtH"), kErrorSuccess);
    // reader was opened before the delete and still sees the value gone.
    EXPECT_FALSE(reader.queryString("Path"));
    EXPECT_EQ(key.deleteValue("Path"), kErrorFileNotFound);
}

TEST_F(RegistryValues, QueryValueSizeProtocol) {
    RegistryKey key;
    ASSERT_EQ(key.create(kKey), kErrorSuccess) << key.lastErrorText();
    // 49 units plus the terminator make 100 bytes.
    const Bytes hundred = utf16le(std::u16string(49, u'a'), true);
    ASSERT_EQ(key.setValue("http", kRegSz, hundred.data(), hundred.size()), kErrorSuccess);

    std::uint32_t type = 0, size = 0;
    // With no buffer, size receives the byte count the data needs.
    EXPECT_EQ(key.queryValue("http", &type, nullptr, &size), kErrorSuccess);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(type, kRegSz);
    std::uint8_t buf[200] = {};
    // 99 is one byte short: the call reports more data and sets size to the 100 needed.
    size = 99;
    EXPECT_EQ(key.queryValue("http", &type, buf, &size), kErrorMoreData);
    EXPECT_EQ(size, 100u);
    // size goes in as the capacity, 200, and comes back as the 100 bytes written.
    size = sizeof buf;
    EXPECT_EQ(key.queryValue("http", nullptr, buf, &size), kErrorSuccess);
    EXPECT_EQ(Bytes(buf, buf + size), hundred);

    EXPECT_EQ(key.queryValue("nope", &type, buf, &size), kErrorFileNotFound);
    // A null size pointer is rejected even though a buffer is given.
    EXPECT_EQ(key.queryValue("http", &type, buf, nullptr), kErrorInvalidParameter);
    // A default-constructed key is not open, so reads and writes alike report an invalid handle.
    RegistryKey closed;
    EXPECT_EQ(closed.queryValue("http", &type, nullptr, &size), kErrorInvalidHandle);
    EXPECT_EQ(closed.setDword("x", 1), kErrorInvalidHandle);
}

TEST_F(RegistryValues, MissingAndMalformedKeys) {
    RegistryKey key;
    // A failed open leaves the key closed.
    EXPECT_EQ(key.open(kKey, RegistryKey::Access::Read), kErrorFileNotFound);
    EXPECT_FALSE(key.isOpen());
    ASSERT_EQ(key.create(kKey), kErrorSuccess) << key.lastErrorText();
    // create made kKey only, no subkeys below it.
    EXPECT_EQ(key.open(kKey + "\\Sub", RegistryKey::Access::Read), kErrorFileNotFound);
    // The empty path, a leading backslash, an empty component between two backslashes and a tab
    // are all rejected before any lookup.
    for (const char* bad : {"", "\\SOFTWARE", "SOFTWARE\\\\Quillant", "SOFTWARE\\a\tb"})
        EXPECT_EQ(key.open(bad, RegistryKey::Access::Read), kErrorInvalidParameter) << bad;
    EXPECT_EQ(key.open("SOFTWARE\\Quillant", RegistryKey::Access::Write), kErrorSuccess);
}

// A key deleted after it was opened stays deleted, as a key handle on Windows does: writes through the
// open key fail with "not found" and make nothing; create makes the key afresh.
TEST_F(RegistryValues, WritesToAKeyDeletedSinceItWasOpenedFail) {
    const Bytes blob = {1, 2, 3};
    const struct {
        const char* what;
        std::function<long(RegistryKey&)> write;
    } writes[] = {
        {"setString", [](RegistryKey& k) { return k.setString("s", u"x"); }},
        {"setDword", [](RegistryKey& k) { return k.setDword("kept", 2); }},
        {"setValue", [&](RegistryKey& k) { return k.setValue("b", kRegBinary, blob.data(), blob.size()); }},
        {"deleteValue", [](RegistryKey& k) { return k.deleteValue("kept"); }},
    };
    // true writes through the handle create returned; false reopens the key for writing first, so
    // both ways of getting a handle meet the deletion.
    for (const bool created : {true, false}) {
        for (const auto& w : writes) {
            SCOPED_TRACE(std::string(w.what) + (created ? " after create" : " after open"));
            RegistryKey key;
            ASSERT_EQ(key.create(kKey), kErrorSuccess) << key.lastErrorText();
            // "kept" gives deleteValue something to remove and shows after recreation that old
            // values did not survive.
            ASSERT_EQ(key.setDword("kept", 1), kErrorSuccess);
            if (!created) {
                ASSERT_EQ(key.open(kKey, RegistryKey::Access::Write), kErrorSuccess);
            }
            deleteProductKeyElsewhere();

            // Every write, the delete included, reports not found.
            EXPECT_EQ(w.write(key), kErrorFileNotFound);
            RegistryKey reader;
            // Nothing recreated the key, while its parent still exists.
            EXPECT_EQ(reader.open(kKey, RegistryKey::Access::Read), kErrorFileNotFound);
            EXPECT_EQ(reader.open("SOFTWARE\\Quillant", RegistryKey::Access::Read), kErrorSuccess);

            // create on the same object makes the key afresh and leaves it writable.
            ASSERT_EQ(key.create(kKey), kErrorSuccess) << key.lastErrorText();
            EXPECT_FALSE(key.queryValue("kept"));
            EXPECT_EQ(key.setDword("d", 3), kErrorSuccess);
        }
    }
}
