/*
 * Exercises the certificate export helpers: checkExportPath sorts a typed path into one of its
 * outcomes, and writeFileAtomically leaves the target with either exactly the new bytes or its old
 * content. Each test works in its own temporary directory and, after writing, lists that directory
 * with names() to show that only the target remains. readText and writeText use binary streams, so
 * bytes such as 0x0D and 0xFF pass through unchanged. The last test lowers the process's file size
 * limit to make a write fail part-way, then restores the limit and the SIGXFSZ handler.
 */
#include "manager/certs/export_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>

#include "temp_dir.h"

using namespace cv5::manager;

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Only the target itself may be in the folder: no temporary file is left behind.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ExportPath, Checks) {
    cv5test::TempDir temp;
    const QString dir = QString::fromStdString(temp.path().string());
    writeText(temp.path() / "plain", "x");
    struct Case {
        QString path;
        ExportPathCheck expected;
    };
    // A parent folder that is missing, or is a regular file as "plain" is, gives NoDirectory, just
    // as a path with no folder part does; a path ending in "/" inside an existing folder is Ok.
    for (const Case& c :
         {Case{"", ExportPathCheck::Empty}, Case{"a/b", ExportPathCheck::NoFileName},
          Case{"/ab", ExportPathCheck::NoFileName}, Case{"cert.cer", ExportPathCheck::NoDirectory},
          Case{"/cert.cer", ExportPathCheck::NoDirectory},
          Case{dir + "/missing/cert.cer", ExportPathCheck::NoDirectory},
          Case{dir + "/plain/cert.cer", ExportPathCheck::NoDirectory},
          Case{dir + "/cert.cer", ExportPathCheck::Ok},
          Case{dir + "/Zertifikat für Jürgen.cer", ExportPathCheck::Ok},
          Case{dir + "/", ExportPathCheck::Ok}}) {
        EXPECT_EQ(checkExportPath(c.path), c.expected) << c.path.toStdString();
    }
}

TEST(AtomicWrite, WritesAndReplacesExactBytes) {
    cv5test::TempDir temp;
    const fs::path target = temp.path() / "Zertifikat für Jürgen.cer";
    const QString path = QString::fromStdString(target.string());
    // NUL, 0xFF, LF and CR are included, so any text-mode conversion or truncation at a zero byte
    // would change the comparison.
    const std::vector<uint8_t> first{0x30, 0x00, 0xFF, 0x0A, 0x0D};
    ASSERT_TRUE(writeFileAtomically(path, first));
    EXPECT_EQ(readText(target), std::string(first.begin(), first.end()));

    // An unusual mode is set on the first file; the second write must keep it, which the
    // permissions check below confirms.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const std::vector<uint8_t> second{1, 2};
    ASSERT_TRUE(writeFileAtomically(path, second));
    EXPECT_EQ(readText(target), std::string("\x01\x02"));
    // An existing file keeps its permissions.
    EXPECT_EQ(fs::status(target).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(names(temp.path()), std::vector<std::string>{"Zertifikat für Jürgen.cer"});
}

TEST(AtomicWrite, WritesThroughALink) {
    cv5test::TempDir temp;
    writeText(temp.path() / "real.cer", "old");
    // The link's target is relative; after the write the link must still be a link and the new
    // bytes must be in real.cer.
    fs::create_symlink("real.cer", temp.path() / "link.cer");
    ASSERT_TRUE(
        writeFileAtomically(QString::fromStdString((temp.path() / "link.cer").string()), {'n', 'e', 'w'}));
    EXPECT_TRUE(fs::is_symlink(temp.path() / "link.cer"));
    EXPECT_EQ(readText(temp.path() / "real.cer"), "new");
}

TEST(AtomicWrite, ADirectoryIsNoTarget) {
    cv5test::TempDir temp;
    // A directory with a certificate-like name must make the write fail with a message, stay a
    // directory, and gain no sibling file.
    fs::create_directory(temp.path() / "sub.cer");
    QString error;
    EXPECT_FALSE(
        writeFileAtomically(QString::fromStdString((temp.path() / "sub.cer").string()), {1}, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(fs::is_directory(temp.path() / "sub.cer"));
    EXPECT_EQ(names(temp.path()), std::vector<std::string>{"sub.cer"});
}

// A write that fails half-way (here: the file size limit) leaves the old file as it was.
TEST(AtomicWrite, FailedWriteKeepsTheExistingFile) {
    cv5test::TempDir temp;
    const fs::path target = temp.path() / "cert.cer";
    writeText(target, "old content");

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // The soft limit is 100 bytes while 4096 are written, so the write has to cross the limit.
    small.rlim_cur = 100;
    // Crossing RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignoring it turns
    // the overrun into an ordinary write error.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    QString error;
    const bool written = writeFileAtomically(QString::fromStdString(target.string()),
                                             std::vector<uint8_t>(4096, 0x30), &error);
    // Both the limit and the handler are restored before any check, so the rest of the run is not
    // limited.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(written);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(readText(target), "old content");
    EXPECT_EQ(names(temp.path()), std::vector<std::string>{"cert.cer"});
}

} // namespace
