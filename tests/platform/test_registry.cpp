/*
 * Tests the registry kept in the file HKLM.reg below the machine root, written in the Windows
 * registry export text format. RegistryKey opens and creates keys and reads and writes values
 * there, and regfile parses and serializes that text directly. Each fixture test gets a fresh
 * TempEnv, so registryFile() resolves into a private tree. Tests cover byte-exact round trips,
 * names that ignore case, the size protocol of queryValue, parse errors that name the line and
 * leave the file untouched, permission checks, writers in several processes, and a reader noticing
 * files replaced or edited by another program.
 */
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/registry_file.h"
#include "temp_env.h"

#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace cv5::platform;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Key path below HKEY_LOCAL_MACHINE used by all tests; its header text is checked in the written
// file.
const std::string kKey(kProductKey);

// Encodes UTF-16 code units little-endian, low byte first, so u'é' (0x00E9) becomes E9 00;
// terminate appends the two-byte NUL that a string value normally carries.
Bytes utf16le(std::u16string_view s, bool terminate) {
    Bytes b;
    for (char16_t u : s) {
        b.push_back(static_cast<std::uint8_t>(u & 0xFF));
        b.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    if (terminate)
        b.insert(b.end(), {0, 0});
    return b;
}

// Reads the whole file in binary, so comparisons see the exact bytes, line endings included.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeText(const fs::path& p, const std::string& text) {
    // Creates missing folders so that a test can place a file before the registry has made any.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class Registry : public ::testing::Test {
protected:
    cv5::test::TempEnv env;
    // Initialised after env, as declared, so it already points into this test's temporary tree.
    fs::path file = registryFile();
};

} // namespace

TEST_F(Registry, ValuesRoundTripByteExact) {
    // The Options page's 100-byte value: 50 characters fill it without a terminator.
    Bytes full = utf16le(std::u16string(50, u'w'), false);
    // 18 characters take 36 bytes; the zero padding up to 100 is part of the value and must come
    // back unchanged.
    Bytes padded = utf16le(u"http://example.org", false);
    padded.resize(100, 0);
    // Cases reach the edges of what a value may hold: no bytes, odd length, no terminator,
    // embedded NUL, surrogate pairs, a DWORD of the wrong size, and names holding quotes,
    // backslashes, '@', brackets or non-ASCII bytes.
    struct Case {
        std::string name;
        std::uint32_t type;
        Bytes data;
    } cases[] = {
        {"http", kRegSz, padded},
        {"full", kRegSz, full},
        {"clean", kRegSz, utf16le(u"C:\\Program Files\\Quillant \"CV5\"", true)},
        {"empty text", kRegSz, utf16le(u"", true)},
        {"no bytes", kRegSz, {}},
        {"odd", kRegSz, {'a', 0, 'b'}},
        {"unterminated", kRegSz, utf16le(u"abc", false)},
        {"embedded nul", kRegSz, utf16le(u"a\0b", true)},
        {"non-ascii", kRegSz, utf16le(u"\x00E9t\x00E9 \x20AC \xD83D\xDE00", true)},
        {"binary", kRegBinary, {0, 1, 2, 0xFE, 0xFF}},
        {"long binary", kRegBinary, Bytes(300, 0xA5)},
        {"dword", kRegDword, {0x78, 0x56, 0x34, 0x12}},
        {"short dword", kRegDword, {1, 2}},
        {"qword", kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"expand", kRegExpandSz, utf16le(u"%ProgramFiles%\\x", true)},
        {"multi", kRegMultiSz, utf16le(std::u16string(u"a\0bc\0\0", 6), false)},
        {"none", kRegNone, {}},
        {"", kRegSz, utf16le(u"default value", true)},
        {"quote\"back\\slash=equals", kRegDword, {1, 0, 0, 0}},
        {"@", kRegSz, utf16le(u"at", true)},
        {"[not a key]", kRegSz, utf16le(u"x", true)},
        {"\xC3\xA9t\xC3\xA9", kRegBinary, {9}},
        {"ends with backslash\\", kRegSz, utf16le(u"ends with backslash\\", true)},
    };
    // Values are written through one key and read through a second one, so each must come back
    // from what was stored, with the same type and bytes.
    RegistryKey writer;
    ASSERT_EQ(writer.create(kKey), kErrorSuccess) << writer.lastErrorText();
    for (const auto& c : cases)
        ASSERT_EQ(writer.setValue(c.name, c.type, c.data.data(), c.data.size()), kErrorSuccess) << c.name;

    RegistryKey reader;
    ASSERT_EQ(reader.open(kKey, RegistryKey::Access::Read), kErrorSuccess) << reader.lastErrorText();
    for (const auto& c : cases) {
        // Starting at 999 catches a queryValue that leaves the type unset.
        std::uint32_t type = 999;
        auto got = reader.queryValue(c.name, &type);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(*got, c.data) << c.name;
    }
    const std::string text = readText(file);
    // rfind at position 0 tests the start: the file must begin with the version header.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin CV5]\n"), std::string::npos);
    // Backslashes and quotes inside a string are escaped with a backslash in the text.
    EXPECT_NE(text.find("\"clean\"=\"C:\\\\Program Files\\\\Quillant \\\"CV5\\\"\"\n"), std::string::npos)
        << text;
    // The bytes 78 56 34 12 are little-endian 0x12345678, written as eight hex digits.
    EXPECT_NE(text.find("\"dword\"=dword:12345678\n"), std::string::npos) << text;
    // An odd-length string value cannot be written as text, so it is written as a typed hex byte
    // list.
    EXPECT_NE(text.find("\"odd\"=hex(1):61,00,62\n"), std::string::npos) << text;
    // The empty name is the default value, written as @.
    EXPECT_NE(text.find("@=\"default value\"\n"), std::string::npos) << text;
    // Parents exist as keys of their own, as regedit exports them.
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant]\n"), std::string::npos);
}

TEST_F(Registry, NamesIgnoreCaseAndStringsHelpers) {
    RegistryKey key;
    // A trailing backslash on the path opens the same key.
    ASSERT_EQ(key.create(kKey + "\\"), kErrorSuccess);
    ASSERT_EQ(key.setString("Path", u"/opt/Quillant/Corvalin_CV5"), kErrorSuccess);
    ASSERT_EQ(key.setString("PATH", u"/opt/q"), kErrorSuccess); // same value
    ASSERT_EQ(key.setDword("Count", 7), kErrorSuccess);

    RegistryKey reader;
    // Each path component matches whatever its case.
    ASSERT_EQ(reader.open("software\\QUILLANT\\corvalin cv5", RegistryKey::Access::Read), kErrorSuccess);
    EXPECT_EQ(reader.queryString("path"), u"/opt/q");
    EXPECT_FALSE(reader.queryString("Count")); // not a string
    EXPECT_FALSE(reader.queryString("missing"));
    EXPECT_EQ(reader.setString("x", u"y"), kErrorAccessDenied);    // opened for reading
    EXPECT_EQ(readText(file).find("\"PATH\""), std::string::npos); // first spelling kept

    // Deleting by any case spelling removes the value; a second delete reports not found.
    ASSERT_EQ(key.deleteValue("pAtH"), kErrorSuccess);
    EXPECT_FALSE(reader.queryString("Path"));
    EXPECT_EQ(key.deleteValue("Path"), kErrorFileNotFound);
}

TEST_F(Registry, QueryValueSizeProtocol) {
    RegistryKey key;
    ASSERT_EQ(key.create(kKey), kErrorSuccess);
    // 49 characters plus a terminator make 49 × 2 + 2 = 100 bytes.
    Bytes hundred = utf16le(std::u16string(49, u'a'), true);
    ASSERT_EQ(hundred.size(), 100u);
    ASSERT_EQ(key.setValue("http", kRegSz, hundred.data(), hundred.size()), kErrorSuccess);

    std::uint32_t type = 0, size = 0;
    // A null buffer asks only for the size and type: 100 bytes, REG_SZ.
    EXPECT_EQ(key.queryValue("http", &type, nullptr, &size), kErrorSuccess);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(type, kRegSz);

    std::uint8_t buf[200] = {};
    size = 99;
    // A 99-byte buffer is one byte short: the call reports more data and sets size to the 100
    // bytes needed.
    EXPECT_EQ(key.queryValue("http", &type, buf, &size), kErrorMoreData);
    EXPECT_EQ(size, 100u);
    size = sizeof buf;
    // A null type pointer is allowed; on success size drops from 200 to the 100 bytes copied.
    EXPECT_EQ(key.queryValue("http", nullptr, buf, &size), kErrorSuccess);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(Bytes(buf, buf + size), hundred);

    EXPECT_EQ(key.queryValue("nope", &type, buf, &size), kErrorFileNotFound);
    // A buffer without a size pointer is an invalid parameter, and a key never opened reports an
    // invalid handle.
    EXPECT_EQ(key.queryValue("http", &type, buf, nullptr), kErrorInvalidParameter);
    RegistryKey closed;
    EXPECT_EQ(closed.queryValue("http", &type, nullptr, &size), kErrorInvalidHandle);
}

TEST_F(Registry, MissingFileOrKey) {
    RegistryKey key;
    // Opening before any file exists reports not found and leaves the key closed; create then
    // makes the file.
    EXPECT_EQ(key.open(kKey, RegistryKey::Access::Read), kErrorFileNotFound);
    EXPECT_FALSE(key.isOpen());
    ASSERT_EQ(key.create(kKey), kErrorSuccess);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(key.open(kKey + "\\Sub", RegistryKey::Access::Read), kErrorFileNotFound);
    // An empty component between two backslashes is invalid rather than missing; a parent made on
    // the way by create opens for writing.
    EXPECT_EQ(key.open("SOFTWARE\\\\Quillant", RegistryKey::Access::Read), kErrorInvalidParameter);
    EXPECT_EQ(key.open("SOFTWARE\\Quillant", RegistryKey::Access::Write), kErrorSuccess);
}

TEST_F(Registry, HandWrittenFileIsRead) {
    // Hand-written input: BOM, CRLF endings, a comment line, a UTF-8 string, a hex list continued
    // by a trailing backslash with spaces around a byte, and a DWORD without leading zeros.
    writeText(file, "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
                    "\r\n"
                    "; written by hand\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin CV5]\r\n"
                    "\"Path\"=\"C:\\\\Program Files\\\\Quillant\\\\Corvalin_CV5\\\\\"\r\n"
                    "\"Version\"=\"5.0.1 \xC3\xA9\"\r\n"
                    "\"bin\"=hex:01,02,\\\r\n"
                    "  03 , 04\r\n"
                    "\"n\"=dword:A\r\n");
    RegistryKey key;
    ASSERT_EQ(key.open(kKey, RegistryKey::Access::Read), kErrorSuccess) << key.lastErrorText();
    EXPECT_EQ(key.queryString("Path"), u"C:\\Program Files\\Quillant\\Corvalin_CV5\\");
    EXPECT_EQ(key.queryString("Version"), u"5.0.1 \x00E9");
    // The continued list joins to 01 02 03 04; dword:A is read as hex 10 and stored in four
    // little-endian bytes.
    EXPECT_EQ(key.queryValue("bin"), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(key.queryValue("n"), (Bytes{10, 0, 0, 0}));
}

TEST_F(Registry, MalformedFileNamesTheLineAndIsNeverOverwritten) {
    const std::string good = "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin CV5]\n"
                             "\"a\"=\"1\"\n";
    struct Case {
        std::string text;
        int line;
    } cases[] = {
        {"REGEDIT4\n", 1},
        {"", 1},
        {good + "\"b\"=\"unterminated\n", 5},
        {good + "\n\n\"c\"=hex:zz\n", 7},
        {good + "\"d\"=dword:123456789\n", 5},
        {good + "[HKEY_CURRENT_USER\\Software]\n", 5},
        {good + "[HKEY_LOCAL_MACHINE\\SOFTWARE\n", 5},
        {good + "garbage\n", 5},
        {good + "\"e\"=hex:01,\\\n", 5},
        {good + "\"f\"=\"bad escape \\n\"\n", 5},
        {"Windows Registry Editor Version 5.00\n\"a\"=\"outside\"\n", 2},
        {good + "\"g\"=\"\xC0\xAF\"\n", 5},
        {good + "\"h\"=-\n", 5},
    };
    for (const auto& c : cases) {
        writeText(file, c.text);
        const std::string expected = "HKLM.reg line " + std::to_string(c.line) + ":";
        RegistryKey key;
        EXPECT_EQ(key.open(kKey, RegistryKey::Access::Read), kErrorInvalidData) << c.text;
        EXPECT_EQ(key.lastErrorText().rfind(expected, 0), 0u) << key.lastErrorText() << "\n" << c.text;
        // create refuses as well, and the file keeps exactly the bytes written.
        EXPECT_EQ(key.create(kKey), kErrorInvalidData) << c.text;
        EXPECT_EQ(readText(file), c.text);
    }

    // A key opened while the file was sound refuses to write over a file broken since.
    writeText(file, good);
    RegistryKey key;
    // The key opens while the file parses; the file is then broken, and each write refuses rather
    // than replace text it could not parse, naming the line.
    ASSERT_EQ(key.open(kKey, RegistryKey::Access::Write), kErrorSuccess);
    const std::string broken = good + "oops\n";
    writeText(file, broken);
    EXPECT_EQ(key.setString("b", u"2"), kErrorInvalidData);
    EXPECT_EQ(key.lastErrorText(), "HKLM.reg line 5: expected a [key] or a \"name\"=value line");
    EXPECT_EQ(key.deleteValue("a"), kErrorInvalidData);
    EXPECT_EQ(readText(file), broken);
}

TEST_F(Registry, ConcurrentWriterProcessesLoseNothing) {
    {
        RegistryKey key;
        ASSERT_EQ(key.create(kKey), kErrorSuccess);
    }
    // Three child processes each write 60 distinct values through their own key; a lost update
    // would leave a value missing.
    constexpr int kWriters = 3;
    constexpr int kValues = 60;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            RegistryKey key;
            // Each child counts its failures and reports them in its exit status; _exit skips the
            // atexit handlers and the test framework's teardown in the child.
            int failures = key.open(kKey, RegistryKey::Access::Write) == kErrorSuccess ? 0 : 1;
            for (int i = 0; i < kValues; ++i)
                if (key.setDword("w" + std::to_string(w) + "-" + std::to_string(i),
                                 static_cast<std::uint32_t>(w * 1000 + i)) != kErrorSuccess)
                    ++failures;
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    RegistryKey key;
    ASSERT_EQ(key.open(kKey, RegistryKey::Access::Read), kErrorSuccess);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kValues; ++i) {
            // w*1000+i is at most 2059 and fits in two bytes, so the upper two are zero; w=2, i=59
            // gives 2059 = 0x080B, bytes 0B 08 00 00.
            std::uint32_t v = w * 1000 + i;
            Bytes expected{static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8), 0, 0};
            EXPECT_EQ(key.queryValue("w" + std::to_string(w) + "-" + std::to_string(i)), expected);
        }
}

TEST_F(Registry, WriteAccessNeedsAWritableFile) {
    // A regular file where the registry folder should be: nothing can be created there, even as root.
    writeText(machineRoot() / "etc", "not a folder");
    // With a plain file where the etc folder belongs, neither write access nor create can succeed,
    // and the key stays closed.
    RegistryKey key;
    EXPECT_EQ(key.open(kKey, RegistryKey::Access::Write), kErrorAccessDenied);
    EXPECT_EQ(key.create(kKey), kErrorAccessDenied);
    EXPECT_FALSE(key.isOpen());
}

TEST_F(Registry, WriteAccessDeniedToAUserWithoutRights) {
    {
        RegistryKey key;
        ASSERT_EQ(key.create(kKey), kErrorSuccess);
        ASSERT_EQ(key.setString("http", u"x"), kErrorSuccess);
    }
    const std::string before = readText(file);
    if (geteuid() != 0) {
        // Without root, a read-only file still opens for reading but denies write access and
        // create; the mode is restored afterwards.
        ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
        RegistryKey key;
        EXPECT_EQ(key.open(kKey, RegistryKey::Access::Read), kErrorSuccess);
        EXPECT_EQ(key.open(kKey, RegistryKey::Access::Write), kErrorAccessDenied);
        EXPECT_EQ(key.create(kKey), kErrorAccessDenied);
        ::chmod(file.c_str(), 0644);
        return;
    }
    // As root the file's mode does not stop us: check as another user in a child process.
    for (fs::path p = file.parent_path(); p != env.root().parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    // Root ignores file modes, so a child drops to another uid after the folders above the file
    // are opened to 0755; each failed check exits with its own code from 10 to 14.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(10);
        RegistryKey key;
        if (key.open(kKey, RegistryKey::Access::Read) != kErrorSuccess)
            _exit(11);
        if (key.queryString("http") != u"x")
            _exit(12);
        if (key.open(kKey, RegistryKey::Access::Write) != kErrorAccessDenied)
            _exit(13);
        if (key.create(kKey) != kErrorAccessDenied)
            _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refused attempts left the file unchanged, byte for byte.
    EXPECT_EQ(readText(file), before);
}

TEST(RegistryFile, ManyKeysRepeatedNamesAndLongContinuedListsKeepTheirMeaning) {
    // Parents made on the way, keys met again in another case, names repeated in another case, a
    // byte list over many lines.
    std::string text = "Windows Registry Editor Version 5.00\n";
    // 2000 keys under Soft; together with Soft itself, made as their parent, the document holds
    // 2001 keys.
    const int keys = 2000;
    for (int i = 0; i < keys; ++i)
        text += "[HKEY_LOCAL_MACHINE\\Soft\\K" + std::to_string(i) + "]\n\"v\"=dword:00000001\n\n";
    // K7 comes again in another case: its "V" replaces "v" and keeps the new spelling, and "w"
    // runs over 1000 continued CRLF lines, giving 1 + 2 × 1000 + 1 = 2002 bytes.
    text += "[hkey_local_machine\\SOFT\\k7]\n\"V\"=dword:00000002\n\"w\"=hex:01,\\\n";
    for (int i = 0; i < 1000; ++i)
        text += "  02,03,\\\r\n";
    text += "  04\n";
    regfile::ParseError error;
    auto doc = regfile::parse(text, error);
    ASSERT_TRUE(doc) << error.line << ": " << error.message;
    EXPECT_EQ(doc->keys.size(), static_cast<size_t>(keys + 1)); // and "Soft"
    regfile::Key* k7 = doc->findKey("SOFT\\K7");
    ASSERT_NE(k7, nullptr);
    ASSERT_EQ(k7->values.size(), 2u);
    EXPECT_EQ(k7->values[0].name, "V"); // the later line wins, name and all
    EXPECT_EQ(k7->values[0].data, (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(k7->values[1].data.size(), 2002u);
    EXPECT_EQ(k7->values[1].data.back(), 4);
    // findKey ignores case, and K2000 was never written.
    EXPECT_EQ(doc->findKey("soft\\k1999")->values[0].data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(doc->findKey("soft\\k2000"), nullptr);

    // Serialising, parsing and serialising again gives the same text, so the written form is
    // stable.
    auto reread = regfile::parse(regfile::serialize(*doc), error);
    ASSERT_TRUE(reread);
    EXPECT_EQ(regfile::serialize(*reread), regfile::serialize(*doc));
}

TEST_F(Registry, NeverWritesInAFolderAnyoneMayWriteTo) {
    {
        RegistryKey key;
        ASSERT_EQ(key.create(kKey), kErrorSuccess);
        ASSERT_EQ(key.setString("http", u"x"), kErrorSuccess);
    }
    const std::string before = readText(file);
    ASSERT_EQ(::chmod(file.parent_path().c_str(), 0777), 0);
    RegistryKey key;
    ASSERT_EQ(key.open(kKey, RegistryKey::Access::Read), kErrorSuccess);
    EXPECT_EQ(key.create(kKey), kErrorAccessDenied);
    EXPECT_NE(key.lastErrorText().find(file.parent_path().string()), std::string::npos)
        << key.lastErrorText();
    EXPECT_EQ(readText(file), before);
    // The sticky bit keeps others from renaming our temporary: writing is fine again.
    ASSERT_EQ(::chmod(file.parent_path().c_str(), 01777), 0);
    ASSERT_EQ(key.create(kKey), kErrorSuccess);
    EXPECT_EQ(key.setString("http", u"y"), kErrorSuccess);
}

// A deep key costs in proportion to its line: its parents exist (and open), but only the key itself
// is written back, so the file stays as small as it came.
TEST(RegistryFile, DeepKeysCostTheirLengthOnly) {
    // Each level adds a parent key, so the document holds levels + 1 keys counting SOFTWARE.
    const int levels = 20000;
    std::string path = "SOFTWARE";
    for (int i = 0; i < levels; ++i)
        path += "\\k";
    const std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + path +
                             "]\n\"v\"=dword:00000001\n\n";
    regfile::ParseError error;
    auto doc = regfile::parse(text, error);
    ASSERT_TRUE(doc) << error.message;
    EXPECT_EQ(doc->keys.size(), static_cast<size_t>(levels + 1));
    ASSERT_NE(doc->findKey(path), nullptr);
    EXPECT_EQ(doc->findKey(path)->values.size(), 1u);
    // SOFTWARE plus 10000 two-character "\k" steps is the key halfway down.
    EXPECT_NE(doc->findKey(path.substr(0, std::string("SOFTWARE").size() + levels)), nullptr); // halfway
    EXPECT_EQ(doc->findKey(path + "\\k"), nullptr);
    // The deepest key is the last one added, and pathOf rebuilds its full path.
    EXPECT_EQ(doc->pathOf(doc->keys.size() - 1), path);
    const std::string written = regfile::serialize(*doc);
    // The parents made on the way are not written back, so the output equals the input.
    EXPECT_EQ(written, text);

    // A key made by create (RegCreateKeyEx) is written level by level, as regedit exports it.
    bool created = false;
    // ensureKey reports through created whether the key was new.
    doc->ensureKey("SOFTWARE\\Made\\Here", created);
    EXPECT_TRUE(created);
    const std::string more = regfile::serialize(*doc);
    EXPECT_NE(more.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Made\\Here]\n"), std::string::npos);
    EXPECT_EQ(more.find("[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"), std::string::npos); // never created as such
}

// One reader parses once and still sees every write of another program on its next query, however
// quickly it follows and whatever the size of the new file.
TEST_F(Registry, AReaderSeesEachWriteOnItsNextQuery) {
    RegistryKey reader;
    {
        RegistryKey writer;
        ASSERT_EQ(writer.create(kKey), kErrorSuccess);
        ASSERT_EQ(writer.setString("v", u"0"), kErrorSuccess);
    }
    // The reader opens once and is then queried again after each write by another process.
    ASSERT_EQ(reader.open(kKey, RegistryKey::Access::Read), kErrorSuccess);
    for (char16_t c = u'1'; c <= u'9'; ++c) {
        // The same size each time, written by another process: only the file's identity tells.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            RegistryKey writer;
            _exit(writer.open(kKey, RegistryKey::Access::Write) == kErrorSuccess &&
                          writer.setString("v", std::u16string(1, c)) == kErrorSuccess
                      ? 0
                      : 1);
        }
        // The child has ended and its write is complete before the reader queries.
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(reader.queryString("v"), std::u16string(1, c));
    }
    // Edited in place (no rename) to a new length.
    std::string text = readText(file);
    // 7 is the length of "v"="9"; the truncating ofstream rewrites the file in place, so it keeps
    // its identity and only its length changes.
    text.replace(text.find("\"v\"=\"9\""), 7, "\"v\"=\"edited\"");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(reader.queryString("v"), u"edited");
    fs::remove(file);
    // Once the file is gone the value reads as absent.
    EXPECT_EQ(reader.queryString("v"), std::nullopt);
}

// A writer killed between its temporary and its rename leaves ".HKLM.reg.XXXXXX"; the next write
// removes it (every writer holds the registry's lock, so it cannot be a live one's).
TEST_F(Registry, TheNextWriteRemovesAKilledWritersTemporary) {
    RegistryKey key;
    ASSERT_EQ(key.create(kKey), kErrorSuccess);
    // Only temporaries named after HKLM.reg are removed by a write; a look-alike name for another
    // file is left alone.
    const fs::path leftover = file.parent_path() / ".HKLM.reg.Ab12Cd";
    const fs::path unrelated = file.parent_path() / ".other.reg.Ab12Cd";
    std::ofstream(leftover) << "half";
    std::ofstream(unrelated) << "x";
    // Any successful write, here setDword, removes the leftover.
    ASSERT_EQ(key.setDword("d", 1), kErrorSuccess);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(unrelated));
}
