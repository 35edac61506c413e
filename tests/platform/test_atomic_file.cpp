#include "platform/atomic_file.h"
#include "temp_env.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/file.h>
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

    // A rename that fails (a folder where a file should be) puts back the files renamed before it.
    fs::create_directories(dir / "blocked" / "inside");
    std::ofstream(dir / "existing") << "old";
    AtomicFileGroup group;
    ASSERT_EQ(group.add(dir / "first", "1", 0600), 0);
    ASSERT_EQ(group.add(dir / "existing", "new", 0600), 0);
    ASSERT_EQ(group.add(dir / "blocked", "2", 0600), 0);
    ASSERT_EQ(group.add(dir / "third", "3", 0600), 0);
    EXPECT_EQ(group.commit(), EISDIR);
    EXPECT_FALSE(fs::exists(dir / "first"));
    EXPECT_EQ(read(dir / "existing"), "old");
    EXPECT_TRUE(fs::is_directory(dir / "blocked"));
    EXPECT_FALSE(fs::exists(dir / "third"));
    EXPECT_EQ(filesIn(dir), 2u);

    // Files meant to change together are left out together.
    AtomicFileGroup some;
    ASSERT_EQ(some.add(dir / "kept", "k", 0600), 0);
    ASSERT_EQ(some.add(dir / "left", "l", 0600), 0);
    ASSERT_EQ(some.add(dir / "out", "o", 0600), 0);
    some.discardFrom(1);
    EXPECT_EQ(some.size(), 1u);
    ASSERT_EQ(some.commit(), 0);
    EXPECT_TRUE(fs::exists(dir / "kept"));
    EXPECT_EQ(filesIn(dir), 3u);
}

namespace {

// Sets a file's times back, as a temporary left by a writer killed a while ago.
void age(const fs::path& p, int seconds) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[0].tv_sec -= seconds;
    times[1].tv_sec -= seconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

} // namespace

// The next write of a file removes the temporaries that killed writers left for it, and only those:
// not another file's, not a live writer's (locked), not one made a moment ago.
TEST_F(AtomicFileGroupTest, TheNextWriteRemovesStaleTemporariesOfTheSameFile) {
    const int old = static_cast<int>(kStaleTemporaryAge.count()) + 5;
    struct Leftover {
        std::string name;
        int ageSeconds;
        bool locked;
        bool removed;
    } leftovers[] = {
        {".settings.ini.Ab12Cd", old, false, true}, {".settings.ini.zz99ZZ", old, false, true},
        {".settings.ini.LiVe00", old, true, false}, // its writer still runs
        {".settings.ini.NeW000", 0, false, false},  // just made: its writer may not have locked it yet
        {".other.ini.Ab12Cd", old, false, false},   // another file's
        {".settings.ini.Ab12C", old, false, false}, // not a name the writer makes
        {"settings.ini.Ab12Cd", old, false, false},
    };
    std::vector<cv5::platform::UniqueFd> writers;
    for (const auto& l : leftovers) {
        std::ofstream(dir / l.name) << "half";
        age(dir / l.name, l.ageSeconds);
        if (l.locked) {
            writers.emplace_back(::open((dir / l.name).c_str(), O_RDONLY));
            ASSERT_EQ(::flock(writers.back().get(), LOCK_EX), 0);
        }
    }
    ASSERT_EQ(replaceFileAtomically(dir / "settings.ini", "new", 0600), 0);
    for (const auto& l : leftovers)
        EXPECT_EQ(fs::exists(dir / l.name), !l.removed) << l.name;
    EXPECT_EQ(read(dir / "settings.ini"), "new");

    // On request, with no age asked by a caller that holds the writers' own lock.
    EXPECT_EQ(removeStaleTemporaries(dir / "settings.ini", std::chrono::seconds(0)), 1u); // NeW000
    EXPECT_TRUE(fs::exists(dir / ".settings.ini.LiVe00"));
}
