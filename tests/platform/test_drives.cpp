/*
 * Tests two parts of the drives module. The first is a process-wide map from drive letters to
 * folders, which each test clears before and after use. The second is readFileBeneath, which reads
 * a file named by a path relative to a root and reports through a BeneathError out-parameter why a
 * read was refused. The fixture builds a small tree with one file placed above the root. Escape
 * attempts through "..", absolute paths and symlinks are then checked, as are non-regular files
 * and a size limit.
 */
#include "platform/drives.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace cv5::platform;

namespace {

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The map is reached through free functions, so it is shared by every test. Clearing it at both
// ends keeps other tests' letters out.
TEST(Drives, LettersMapOnlyWhenSet) {
    clearDriveRoots();
    EXPECT_FALSE(driveRoot(u'E'));
    setDriveRoot(u'e', "/media/token");
    EXPECT_EQ(driveRoot(u'E').value_or(""), "/media/token");
    EXPECT_EQ(driveRoot(u'e').value_or(""), "/media/token");
    // Digits, a colon, a non-ASCII letter and NUL are ignored rather than mapped.
    for (const char16_t bad : {u'1', u':', u'\u00c4', u'\0'}) {
        setDriveRoot(bad, "/tmp");
        EXPECT_FALSE(driveRoot(bad));
    }
    // Setting an empty folder removes the mapping.
    setDriveRoot(u'E', "");
    EXPECT_FALSE(driveRoot(u'E'));
    clearDriveRoots();
}

class Beneath : public ::testing::Test {
protected:
    // secret.txt sits next to root rather than inside it, as the target every escape case tries to
    // reach.
    void SetUp() override {
        root_ = dir_.path() / "root";
        writeFile(root_ / "file.txt", "inside");
        writeFile(root_ / "sub" / "deep.txt", "deep");
        writeFile(dir_.path() / "secret.txt", "outside");
    }
    // Each call overwrites error_ with the reason for the latest result.
    std::optional<std::string> read(const std::string& relative, std::size_t max = 1024) {
        return readFileBeneath(root_, relative, max, &error_);
    }

    cv5test::TempDir dir_{"cv5-beneath"};
    std::filesystem::path root_;
    BeneathError error_ = BeneathError::None;
};

TEST_F(Beneath, ReadsFilesBelowTheRoot) {
    EXPECT_EQ(read("file.txt").value_or("?"), "inside");
    EXPECT_EQ(read("sub/deep.txt").value_or("?"), "deep");
    EXPECT_EQ(read("./sub//deep.txt").value_or("?"), "deep");
    writeFile(root_ / "empty", "");
    EXPECT_EQ(read("empty").value_or("?"), "");
    EXPECT_EQ(read("file.txt", 6).value_or("?"), "inside"); // exactly the limit
}

TEST_F(Beneath, RefusesEveryWayOut) {
    std::filesystem::create_symlink(dir_.path() / "secret.txt", root_ / "link-abs");
    std::filesystem::create_symlink("../secret.txt", root_ / "link-rel");
    std::filesystem::create_symlink("file.txt", root_ / "link-inside"); // even one that stays inside
    std::filesystem::create_directory_symlink(dir_.path(), root_ / "dirlink");
    // Opening a FIFO for reading with no writer would block, so this case checks that it is
    // refused as NotRegular without waiting.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    struct Case {
        std::string relative;
        BeneathError error;
    };
    const Case cases[] = {
        {"../secret.txt", BeneathError::BadName},
        {"sub/../../secret.txt", BeneathError::BadName},
        {"sub/..", BeneathError::BadName},
        {dir_.path() / "secret.txt", BeneathError::BadName},
        {"", BeneathError::BadName},
        {".", BeneathError::BadName},
        {"link-abs", BeneathError::Symlink},
        {"link-rel", BeneathError::Symlink},
        {"link-inside", BeneathError::Symlink},
        {"dirlink/secret.txt", BeneathError::Symlink},
        {"missing", BeneathError::Missing},
        {"file.txt/x", BeneathError::Missing},
        {"sub", BeneathError::NotRegular},
        {"pipe", BeneathError::NotRegular}, // and it does not block
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(read(c.relative)) << c.relative;
        EXPECT_EQ(error_, c.error) << c.relative;
    }
    EXPECT_FALSE(read("file.txt", 5));
    EXPECT_EQ(error_, BeneathError::TooLarge);
    // A root that does not exist reports Missing, the same as a missing file.
    EXPECT_FALSE(readFileBeneath(dir_.path() / "no-root", "file.txt", 1024, &error_));
    EXPECT_EQ(error_, BeneathError::Missing);
}

} // namespace
