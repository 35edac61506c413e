// The state folder under hostile conditions: crafted state files, folders others can write, links
// planted for the token's files, files cut or replaced from outside, a folder removed and made again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "temp_dir.h"
#include "vtoken/core/state.h"
#include "vtoken/core/store.h"

using namespace cv5::vtoken;
namespace fs = std::filesystem;

namespace {

// Builds a token whose user PIN is marked set and given salt, hash, iteration and try values. The
// limits test uses it as the valid baseline that each case then breaks in one place; callers vary
// only the serial and the slot.
Token token(const std::string& serial, uint32_t slot) {
    Token t;
    t.serial = serial;
    t.slot = slot;
    t.user.set = true;
    t.user.salt.assign(16, 1);
    t.user.hash.assign(32, 2);
    t.user.iterations = 10000;
    // triesLeft starts equal to maxTries, so the PIN begins with its full allowance of 6 tries.
    t.user.triesLeft = t.user.maxTries = 6;
    return t;
}

// Appends a token in slot 0 in one store transaction and returns that transaction's result, so a
// refused write (a damaged file, a removed folder, a planted link) shows up as its CK_RV.
CK_RV addToken(Store& store, const std::string& serial) {
    return store.update([&](Transaction& tx) {
        tx.state.tokens.push_back(token(serial, 0));
        return CKR_OK;
    });
}

// Collects the serials, in order, from the store's current state. A failing current() is recorded
// as a test failure but still yields an empty list, so the caller's comparison fails instead of
// dereferencing a null state.
std::vector<std::string> serials(Store& store) {
    std::shared_ptr<const State> s;
    // EXPECT rather than ASSERT, because ASSERT can only return from a function returning void.
    EXPECT_EQ(store.current(s), CKR_OK) << store.lastError();
    std::vector<std::string> out;
    if (s)
        for (const auto& t : s->tokens)
            out.push_back(t.serial);
    return out;
}

// Reads the whole file as raw bytes; a missing or unreadable file gives an empty string.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's contents with the given raw bytes, truncating first; used both to plant
// damage and to put the saved state back.
void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

} // namespace

// Each case copies a valid state, breaks exactly one limit, encodes it, and expects decodeState to
// refuse it with a non-empty reason. The limits are therefore enforced when a state is read back,
// whatever the encoder accepted.
TEST(StateLimits, CraftedCountsAndLengthsAreRefusedWithAReason) {
    struct Case {
        const char* what;
        std::function<void(State&)> craft;
    };
    const Case cases[] = {
        {"slot count 4294967295", [](State& s) { s.slotCount = 4294967295u; }},
        {"slot count 100000000", [](State& s) { s.slotCount = 100000000u; }},
        {"no slot", [](State& s) { s.slotCount = 0; }},
        {"PIN iterations 1627390224", [](State& s) { s.tokens[0].user.iterations = 1627390224u; }},
        {"SO PIN salt of 100000 bytes", [](State& s) { s.tokens[0].so.salt.assign(100000, 0); }},
        {"PIN hash of 1000 bytes", [](State& s) { s.tokens[0].user.hash.assign(1000, 0); }},
        {"65536 PIN tries", [](State& s) { s.tokens[0].user.maxTries = 65536; }},
        {"serial of 17 characters", [](State& s) { s.tokens[0].serial = std::string(17, 'S'); }},
        {"label of 33 bytes", [](State& s) { s.tokens[0].label = std::string(33, 'L'); }},
        {"token in slot 3 of 2", [](State& s) { s.tokens[0].slot = 3; }},
        {"two tokens in slot 1", [](State& s) { s.tokens.push_back(token("B", 1)); }},
        {"fault name of 4096 bytes", [](State& s) { s.faults.push_back(Fault{std::string(4096, 'C')}); }},
        {"identity of 17 bytes", [](State& s) { s.tokens[0].id.assign(17, 1); }},
        {"memory 0", [](State& s) { s.tokens[0].totalMemory = 0; }},
        {"memory 2^41", [](State& s) { s.tokens[0].totalMemory = 1ull << 41; }},
        {"RSA keys of 100000 bits", [](State& s) { s.tokens[0].maxRsaBits = 100000; }},
        {"objects of 70000 bytes on a token of 65536",
         [](State& s) {
             // A single object whose value alone is 70000 bytes, more than the 65536 bytes of
             // memory the case describes for the token.
             Object o;
             o.handle = 1;
             o.attrs[CKA_VALUE].assign(70000, 0);
             s.tokens[0].objects.put(o);
         }},
        {"200000 small objects on a token of 65536",
         [](State& s) {
             // Empty objects are each small, but 200000 of them are meant to pass the memory limit
             // together, so the decoder must total object sizes and not only check each one.
             for (CK_OBJECT_HANDLE h = 1; h <= 200000; ++h)
                 s.tokens[0].objects.put(Object{h, {}});
         }},
    };
    // The baseline has one token in slot 1 with an id of exactly kTokenIdSize bytes. It must
    // decode cleanly, and its id must survive the round trip, before any refusal below means
    // anything.
    State good;
    good.tokens.push_back(token("A", 1));
    good.tokens[0].id.assign(kTokenIdSize, 7);
    std::string why;
    ASSERT_TRUE(decodeState(encodeState(good), &why)) << why;
    EXPECT_EQ(decodeState(encodeState(good))->tokens[0].id, good.tokens[0].id);
    for (const auto& c : cases) {
        // A fresh copy per case, so only one limit is broken at a time and a refusal can be pinned
        // on that case.
        State crafted = good;
        c.craft(crafted);
        why.clear();
        EXPECT_FALSE(decodeState(encodeState(crafted), &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        // Both object cases must be refused for exceeding memory, not for some other limit tripped
        // along the way.
        if (std::string(c.what).find("objects") != std::string::npos) {
            EXPECT_NE(why.find("more than its memory"), std::string::npos) << why;
        }
    }
}

// The store must create both the missing folder and its missing parent. The token folder must come
// out 0700, and the state file 0600 once the first write creates it.
TEST(StoreFolder, MissingFolderIsMadePrivate) {
    cv5test::TempDir temp;
    Store store(temp.path() / "a" / "vtoken");
    ASSERT_EQ(store.open(), CKR_OK) << store.lastError();
    struct stat st {};
    // lstat so that a link standing in the folder's place would be examined itself, not its
    // target.
    ASSERT_EQ(lstat((temp.path() / "a" / "vtoken").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(addToken(store, "A"), CKR_OK);
    ASSERT_EQ(stat((temp.path() / "a" / "vtoken" / "state.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The folder above the token's is shared with the certificate stores, which refuse one others may write.
TEST(StoreFolder, TheFolderAboveIsMadePrivateWhateverTheUmask) {
    cv5test::TempDir temp;
    // With umask 002, new folders would be group-writable unless the store sets the mode itself.
    // The old umask is restored right after open so later tests are unaffected.
    const mode_t old = ::umask(002);
    Store store(temp.path() / "data" / "corvalin-cv5" / "vtoken");
    const CK_RV rv = store.open();
    ::umask(old);
    ASSERT_EQ(rv, CKR_OK) << store.lastError();
    struct stat st {};
    // The checked path is the token folder's parent, which the store also had to create.
    ASSERT_EQ(lstat((temp.path() / "data" / "corvalin-cv5").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Each refused folder must fail open with CKR_DEVICE_ERROR and name itself in the error. No lock
// file may be left behind, which shows the check runs before anything is written there.
TEST(StoreFolder, FoldersOthersCanWriteOrThatAreLinksAreRefusedByName) {
    cv5test::TempDir temp;
    const fs::path shared = temp.path() / "shared";
    ASSERT_TRUE(fs::create_directory(shared));
    // chmod after creation, because the umask may have narrowed the mode create_directory asked
    // for.
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const fs::path group = temp.path() / "group";
    ASSERT_TRUE(fs::create_directory(group));
    // Writable by the group only, yet still refused.
    ASSERT_EQ(chmod(group.c_str(), 0770), 0);
    const fs::path real = temp.path() / "real";
    ASSERT_TRUE(fs::create_directory(real));
    const fs::path link = temp.path() / "link";
    // The link leads to an ordinary folder, so its being a link is the only reason for refusal.
    fs::create_directory_symlink(real, link);
    std::vector<fs::path> refused{shared, group, link};
    if (geteuid() == 0) { // only root can give a folder to another user
        const fs::path foreign = temp.path() / "foreign";
        ASSERT_TRUE(fs::create_directory(foreign));
        // Owned by a user other than the caller, with ordinary mode bits.
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        refused.push_back(foreign);
    }
    for (const auto& dir : refused) {
        Store store(dir);
        EXPECT_EQ(store.open(), CKR_DEVICE_ERROR) << dir;
        EXPECT_NE(store.lastError().find(dir.string()), std::string::npos) << store.lastError();
        EXPECT_FALSE(fs::exists(dir / "lock")) << dir;
    }
}

// A link to an outside file is planted under each of the four names the store uses. Whichever step
// first touches that name must fail and name it, and the outside file must keep its content.
TEST(StoreFolder, LinksPlantedForTheTokensFilesAreNeverFollowed) {
    cv5test::TempDir temp;
    const fs::path victim = temp.path() / "victim.txt";
    const fs::path dir = temp.path() / "vtoken";
    for (const char* name : {"generation", "events", "lock", "state.bin"}) {
        writeText(victim, "precious");
        // A clean folder for each name, so only one planted link is present at a time.
        fs::remove_all(dir);
        ASSERT_TRUE(fs::create_directory(dir));
        fs::create_symlink(victim, dir / name);
        Store store(dir);
        CK_RV rv = store.open();
        // Some names are reached only later, so the error may come from open, from the first read
        // or from the first write; the chain stops at the first failure.
        if (rv == CKR_OK) {
            std::shared_ptr<const State> s;
            rv = store.current(s);
            if (rv == CKR_OK)
                rv = addToken(store, "A");
        }
        EXPECT_NE(rv, CKR_OK) << name;
        EXPECT_NE(store.lastError().find(name), std::string::npos) << store.lastError();
        EXPECT_EQ(readText(victim), "precious") << name;
    }

    // A stale temporary that is a link: removed, never written through.
    writeText(victim, "precious");
    fs::remove_all(dir);
    ASSERT_TRUE(fs::create_directory(dir));
    // Unlike the other names, a link at state.tmp is not an error. The write succeeds, the link is
    // replaced rather than written through, and the state holds the token.
    fs::create_symlink(victim, dir / "state.tmp");
    Store store(dir);
    ASSERT_EQ(store.open(), CKR_OK);
    ASSERT_EQ(addToken(store, "A"), CKR_OK) << store.lastError();
    EXPECT_EQ(readText(victim), "precious");
    EXPECT_EQ(serials(store), std::vector<std::string>{"A"});
}

// A writer and a reader share one folder. Damage made from outside between their calls must come
// back as CKR_DEVICE_ERROR, naming the path and a reason.
TEST(StoreDamage, FilesCutOrReplacedFromOutsideGiveAnErrorNotACrash) {
    cv5test::TempDir temp;
    Store writer(temp.path());
    Store reader(temp.path());
    ASSERT_EQ(writer.open(), CKR_OK);
    ASSERT_EQ(reader.open(), CKR_OK);
    ASSERT_EQ(addToken(writer, "A"), CKR_OK);
    ASSERT_EQ(serials(reader), std::vector<std::string>{"A"});

    // The shared counter emptied: both go on (a mapped counter died of SIGBUS here).
    ASSERT_EQ(truncate((temp.path() / "generation").c_str(), 0), 0);
    EXPECT_EQ(serials(reader), std::vector<std::string>{"A"});
    ASSERT_EQ(addToken(writer, "B"), CKR_OK) << writer.lastError();
    EXPECT_EQ(serials(reader), (std::vector<std::string>{"A", "B"}));
    // The write brings the counter back to its full 8 bytes.
    EXPECT_EQ(fs::file_size(temp.path() / "generation"), 8u);

    const fs::path state = temp.path() / "state.bin";
    // Kept so each damage can be undone, and so the last read can show that nothing lasting was
    // lost.
    const std::string good = readText(state);
    struct Damage {
        const char* what;
        std::function<void()> apply;
        const char* reason;
    };
    const Damage damages[] = {
        {"garbage", [&] { writeText(state, "not a token state"); }, "damaged"},
        {"1 GiB sparse file",
         [&] {
             writeText(state, "");
             // A sparse file takes no disk space yet claims 1 GiB; it must be refused by its size
             // with a "larger than" reason.
             ASSERT_EQ(truncate(state.c_str(), 1LL << 30), 0);
         },
         "larger than"},
        {"a folder",
         [&] {
             fs::remove(state);
             // A folder, and then a FIFO, at the file's name. The reason must say it is not a
             // plain file, and reading must not hang on the pipe.
             fs::create_directory(state);
         },
         "not a plain file"},
        {"a pipe",
         [&] {
             fs::remove_all(state);
             ASSERT_EQ(mkfifo(state.c_str(), 0600), 0);
         },
         "not a plain file"},
    };
    for (const auto& d : damages) {
        d.apply();
        // A writer elsewhere moved the counter, so both must look at the file again.
        const int fd = ::open((temp.path() / "generation").c_str(), O_WRONLY);
        // Any value beyond the generations reached here will do; it makes both stores treat the
        // file as changed.
        const uint64_t ahead = 1000;
        // pwrite at offset 0 replaces the 8-byte counter in place, without truncating it, in host
        // byte order.
        ASSERT_EQ(pwrite(fd, &ahead, sizeof ahead, 0), 8);
        close(fd);
        std::shared_ptr<const State> s;
        EXPECT_EQ(reader.current(s), CKR_DEVICE_ERROR) << d.what;
        EXPECT_NE(reader.lastError().find(state.string()), std::string::npos) << reader.lastError();
        EXPECT_NE(reader.lastError().find(d.reason), std::string::npos) << reader.lastError();
        // The writer must refuse too, rather than write its own state over the damaged file.
        EXPECT_EQ(addToken(writer, "C"), CKR_DEVICE_ERROR) << d.what;
        // remove_all because the damage may be a folder; the saved bytes then go back as a plain
        // file.
        fs::remove_all(state);
        writeText(state, good);
    }
    // After the last repair the reader sees A and B again, so none of the failed reads or writes
    // left a lasting change.
    EXPECT_EQ(serials(reader), (std::vector<std::string>{"A", "B"}));
}

// The old store keeps working on a path whose folder is removed and made again by another store.
// On its next read it must take up the new folder's content, and its writes must build on that
// content, never on its stale cache.
TEST(StoreReplaced, AFolderRemovedAndMadeAgainIsReloadedNotOverwritten) {
    cv5test::TempDir temp;
    const fs::path dir = temp.path() / "vtoken";
    Store old(dir);
    ASSERT_EQ(old.open(), CKR_OK);
    ASSERT_EQ(addToken(old, "OLD"), CKR_OK);

    fs::remove_all(dir);
    {
        Store fresh(dir);
        ASSERT_EQ(fresh.open(), CKR_OK);
        ASSERT_EQ(addToken(fresh, "NEW"), CKR_OK);
    }
    // OLD is gone: the old store reread the new folder instead of answering from its cache.
    EXPECT_EQ(serials(old), std::vector<std::string>{"NEW"});
    ASSERT_EQ(addToken(old, "MORE"), CKR_OK) << old.lastError();
    Store check(dir);
    ASSERT_EQ(check.open(), CKR_OK);
    // MORE sits on top of NEW, so the old store's write started from the reloaded state.
    EXPECT_EQ(serials(check), (std::vector<std::string>{"NEW", "MORE"}));

    // Removed and not made again: an error, and the folder stays gone until someone makes it.
    fs::remove_all(dir);
    // With the folder gone, the write fails with a message saying the path was removed, and the
    // store does not make the folder itself.
    EXPECT_EQ(addToken(old, "AFTER"), CKR_DEVICE_ERROR);
    EXPECT_NE(old.lastError().find(dir.string() + " was removed"), std::string::npos) << old.lastError();
    std::shared_ptr<const State> s;
    EXPECT_EQ(old.current(s), CKR_DEVICE_ERROR);
    // Neither the failed write nor the failed read brought the folder back.
    EXPECT_FALSE(fs::exists(dir));
    {
        // Another store's open makes the folder again; only after that may the old store write.
        Store fresh(dir);
        ASSERT_EQ(fresh.open(), CKR_OK);
    }
    ASSERT_EQ(addToken(old, "AFTER"), CKR_OK) << old.lastError();
    // check was opened on the earlier folder, yet it sees only AFTER, so it also followed the path
    // to the new folder.
    EXPECT_EQ(serials(check), std::vector<std::string>{"AFTER"});
}

// A copy of the file taken after A is put back as a new file while the counter stays as it was.
// The store must notice the file was replaced and build on the restored content.
TEST(StoreReplaced, AStateFilePutBackFromElsewhereIsNotOverwritten) {
    cv5test::TempDir temp;
    Store store(temp.path());
    ASSERT_EQ(store.open(), CKR_OK);
    ASSERT_EQ(addToken(store, "A"), CKR_OK);
    const std::string backup = readText(temp.path() / "state.bin");
    ASSERT_EQ(addToken(store, "B"), CKR_OK);

    // Restored by hand: new file, older generation, the counter untouched.
    fs::remove(temp.path() / "state.bin");
    // Written under another name and renamed, so state.bin is swapped in whole and is a different
    // file from the one the store last read.
    writeText(temp.path() / "state.tmp2", backup);
    fs::rename(temp.path() / "state.tmp2", temp.path() / "state.bin");
    ASSERT_EQ(addToken(store, "C"), CKR_OK) << store.lastError();
    Store check(temp.path());
    ASSERT_EQ(check.open(), CKR_OK);
    // B is gone and C sits on A: the restored file was read before the write, not overwritten with
    // the store's cached A and B.
    EXPECT_EQ(serials(check), (std::vector<std::string>{"A", "C"}));
}

// A reader that has looked once is told of changes by a watch, not by looking again: every way the
// path can come to lead elsewhere must still be seen on the next read.
TEST(StoreWatch, APathThatNowLeadsToAnotherFolderIsSeenOnTheNextRead) {
    // Each case gives a token-folder path, optional setup, and a change that makes the same path
    // lead somewhere else.
    struct Case {
        const char* what;
        fs::path tokenDir; // below the test's folder
        std::function<void(const fs::path& top)> prepare;
        std::function<void(const fs::path& top)> swap; // leaves a token folder at the path, not yet made
    };
    const Case cases[] = {
        {"the folder above renamed and made again", "up/vtoken", {},
         [](const fs::path& top) { fs::rename(top / "up", top / "up-old"); }},
        {"the token folder renamed away", "vtoken", {},
         [](const fs::path& top) { fs::rename(top / "vtoken", top / "vtoken-old"); }},
        {"a link on the path pointed elsewhere", "link/vtoken",
         [](const fs::path& top) {
             fs::create_directories(top / "a");
             fs::create_directories(top / "b");
             // A relative target, resolved against top, so link/vtoken first means a/vtoken.
             fs::create_directory_symlink("a", top / "link");
         },
         [](const fs::path& top) {
             fs::remove(top / "link");
             // From here on, link/vtoken resolves to b/vtoken, which does not exist yet.
             fs::create_directory_symlink("b", top / "link");
         }},
    };
    for (const auto& c : cases) {
        cv5test::TempDir temp;
        if (c.prepare)
            c.prepare(temp.path());
        const fs::path dir = temp.path() / c.tokenDir;
        Store reader(dir);
        ASSERT_EQ(reader.open(), CKR_OK) << c.what;
        {
            Store writer(dir);
            ASSERT_EQ(writer.open(), CKR_OK);
            ASSERT_EQ(addToken(writer, "OLD"), CKR_OK);
        }
        // Two reads: after the first, the reader may rely on its watch, and the second settles it
        // into the state each case then tries to fool.
        ASSERT_EQ(serials(reader), std::vector<std::string>{"OLD"}) << c.what;
        ASSERT_EQ(serials(reader), std::vector<std::string>{"OLD"}) << c.what;

        // The old token folder still exists elsewhere holding OLD, so a reader still watching it
        // would go on answering OLD.
        c.swap(temp.path());
        {
            // A new writer makes the token folder at the path and adds NEW.
            Store writer(dir);
            ASSERT_EQ(writer.open(), CKR_OK);
            ASSERT_EQ(addToken(writer, "NEW"), CKR_OK);
        }
        // NEW alone shows the reader followed the path to the new folder.
        EXPECT_EQ(serials(reader), std::vector<std::string>{"NEW"}) << c.what;
    }
}

// A child forked after B was written reads with the parent's store. Whatever the child consumes,
// the parent must still learn of B.
TEST(StoreWatch, AForkedChildsReadsLeaveTheParentsNoticeOfAChange) {
    cv5test::TempDir temp;
    Store reader(temp.path());
    Store writer(temp.path());
    ASSERT_EQ(reader.open(), CKR_OK);
    ASSERT_EQ(writer.open(), CKR_OK);
    ASSERT_EQ(addToken(writer, "A"), CKR_OK);
    ASSERT_EQ(serials(reader), std::vector<std::string>{"A"});
    // B is written after the reader's last read, so news of it is still pending for the reader.
    ASSERT_EQ(addToken(writer, "B"), CKR_OK);

    // The child reads with the parent's store; the inotify queue behind it is the parent's too.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::shared_ptr<const State> s;
        // _exit, so the child skips gtest's teardown and buffered output; the exit code alone
        // carries the result.
        _exit(reader.current(s) == CKR_OK && s->tokens.size() == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent reads after the child and must still see B.
    EXPECT_EQ(serials(reader), (std::vector<std::string>{"A", "B"}));
}
