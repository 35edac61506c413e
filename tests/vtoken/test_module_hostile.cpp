// The module and cv5token when the token folder is hostile or damaged: clear errors, no crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vtoken_test.h"

namespace cv5test {
namespace {

namespace fs = std::filesystem;

class HostileFolderTest : public ModuleTest {};

// Writes the 64-bit value 1000 in host byte order over the first 8 bytes of the generation file,
// which must already exist because O_CREAT is not given. The test calls it right after replacing
// state.bin, and the loaded module's next call then reports on the replaced content.
void raiseCounter(const fs::path& dir) {
    const int fd = ::open((dir / "generation").c_str(), O_WRONLY);
    const uint64_t ahead = 1000;
    ASSERT_EQ(pwrite(fd, &ahead, sizeof ahead, 0), 8);
    close(fd);
}

TEST_F(HostileFolderTest, DamageFromOutsideGivesErrorsFromCallsNotACrash) {
    createToken("HOSTILE-1", 1);
    load();
    const fs::path dir = stateDir();
    // Emptying the counter file on its own does not break the loaded module: it still lists the
    // one slot with a token and reads its serial.
    ASSERT_EQ(truncate((dir / "generation").c_str(), 0), 0);
    CK_ULONG count = 0;
    ASSERT_EQ(f()->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    // serialNumber is a 16-byte space-padded field, so only the first 9 bytes, the length of
    // "HOSTILE-1", are compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tokenInfo().serialNumber), 9), "HOSTILE-1");

    // The valid state bytes are kept so the last step can put them back.
    const std::string good = [&] {
        std::ifstream in(dir / "state.bin", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    // Short junk replaces the state. Both module calls then answer CKR_DEVICE_ERROR, and the tool
    // exits non-zero with a message naming the file.
    std::ofstream(dir / "state.bin", std::ios::binary | std::ios::trunc) << "damaged";
    raiseCounter(dir);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f()->C_GetTokenInfo(1, &info), CKR_DEVICE_ERROR);
    EXPECT_EQ(f()->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_DEVICE_ERROR);
    const auto status = run({"list"});
    EXPECT_NE(status.exitCode, 0);
    EXPECT_NE(status.output.find((dir / "state.bin").string() + " is damaged"), std::string::npos)
        << status.output;

    // Once the good bytes are back and the counter file is rewritten, the same loaded module
    // answers CKR_OK again, so the damage error does not stick.
    std::ofstream(dir / "state.bin", std::ios::binary | std::ios::trunc) << good;
    raiseCounter(dir);
    EXPECT_EQ(f()->C_GetTokenInfo(1, &info), CKR_OK);
}

// Reads a whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(HostileFolderTest, AWrongPinLoginKeepsAStateFilePutBackFromABackup) {
    createToken("RESTORE-1", 1, kSoPin, kUserPin, "Backup");
    const fs::path dir = stateDir();
    // Taken while the label is still "Backup", before the tool changes it to "Current".
    const std::string backup = slurp(dir / "state.bin");
    ASSERT_EQ(run({"set", "--serial", "RESTORE-1", "--label", "Current"}).exitCode, 0);
    load();
    CK_SESSION_HANDLE s = openSession(f(), 1);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(tokenInfo().label), 7), "Current");

    // Put back by hand: a new file with the older state; the shared counter is left as it was.
    std::ofstream(dir / "restored", std::ios::binary) << backup;
    // Writing to "restored" and renaming it over state.bin gives a new file with the older
    // content, while the generation file keeps its value.
    fs::rename(dir / "restored", dir / "state.bin");
    EXPECT_EQ(login(s, CKU_USER, "wrong-pin"), CKR_PIN_INCORRECT);

    // The try is taken from the restored state, which keeps its own change.
    const auto list = run({"list"});
    EXPECT_NE(list.output.find("label \"Backup\""), std::string::npos) << list.output;
    // "Backup" shows the restored state is in effect, and the try count shows that the one wrong
    // PIN was recorded in it.
    EXPECT_NE(list.output.find("user-tries 5/6"), std::string::npos) << list.output;
}

TEST_F(HostileFolderTest, AFolderOthersCanWriteIsRefusedByModuleAndTool) {
    const fs::path shared = tempDir().path() / "shared";
    ASSERT_TRUE(fs::create_directory(shared));
    // chmod sets the mode exactly, without the umask, so the folder is writable by everyone.
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const auto r = run({"list"}, {{"CV5_VTOKEN_DIR", shared.string()}});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find(shared.string()), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("no one else may write"), std::string::npos) << r.output;

    // Overwrite flag 1 replaces any value the fixture set, so the module loaded next reads this
    // folder.
    ASSERT_EQ(setenv("CV5_VTOKEN_DIR", shared.c_str(), 1), 0);
    p11 = std::make_unique<P11>(modulePath());
    ASSERT_TRUE(p11->ok()) << p11->error;
    // C_Initialize may only answer what the standard allows it: an unusable state folder is a general error.
    EXPECT_EQ(f()->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    // The refused folder gets no files at all.
    EXPECT_TRUE(fs::is_empty(shared));
}

} // namespace
} // namespace cv5test
