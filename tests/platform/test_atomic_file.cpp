#include "platform/atomic_file.h"
#include "temp_env.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>

using namespace cv5::platform;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t filesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class AtomicFileGroupTest : public ::testing::Test {
protected:
    cv5::test::TempEnv env;
    fs::path dir = env.root() / "data";
};

} // namespace

TEST_F(AtomicFileGroupTest, NothingChangesBeforeTheCommitAndEverythingAfter) {
    std::ofstream(dir / "old") << "old contents";
    ::chmod((dir / "old").c_str(), 0640);
    AtomicFileGroup group;
    EXPECT_TRUE(group.empty());
    ASSERT_EQ(group.add(dir / "old", "new contents", 0600), 0);
    ASSERT_EQ(group.add(dir / "new", "first", 0600), 0);
    ASSERT_EQ(group.add(dir / "new", "second", 0600), 0); // the later one wins
    EXPECT_EQ(read(dir / "old"), "old contents");
    EXPECT_FALSE(fs::exists(dir / "new"));

    ASSERT_EQ(group.commit(), 0);
    EXPECT_EQ(read(dir / "old"), "new contents");
    EXPECT_EQ(read(dir / "new"), "second");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "an existing file keeps its mode";
    ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(filesIn(dir), 2u) << "no temporary is left";
    EXPECT_TRUE(group.empty());
}

TEST_F(AtomicFileGroupTest, FailuresLeaveNoTemporaryBehind) {
    {
        AtomicFileGroup group;
        EXPECT_EQ(group.add(dir / "missing-folder" / "file", "x", 0600), ENOENT);
        ASSERT_EQ(group.add(dir / "dropped", "x", 0600), 0);
        // Never committed: the group goes and takes its temporaries with it.
    }
    EXPECT_EQ(filesIn(dir), 0u);

    // A rename that fails (a folder where the file should be) keeps the files renamed before it.
    fs::create_directories(dir / "blocked" / "inside");
    AtomicFileGroup group;
    ASSERT_EQ(group.add(dir / "first", "1", 0600), 0);
    ASSERT_EQ(group.add(dir / "blocked", "2", 0600), 0);
    ASSERT_EQ(group.add(dir / "third", "3", 0600), 0);
    EXPECT_NE(group.commit(), 0);
    EXPECT_EQ(read(dir / "first"), "1");
    EXPECT_TRUE(fs::is_directory(dir / "blocked"));
    EXPECT_FALSE(fs::exists(dir / "third"));
    EXPECT_EQ(filesIn(dir), 2u);
}
