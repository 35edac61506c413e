// A writer killed again and again in the middle of its writes leaves a token
// that loads with every object whose creation had completed.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "child.h"
#include "vtoken_test.h"

namespace cv5test {
namespace {

using CrashTest = ModuleTest;

constexpr int kRounds = 20;

TEST_F(CrashTest, KilledWritersLeaveAConsistentToken) {
    createToken("CRASH-1", 1);
    auto r = run({"set", "--serial", "CRASH-1", "--memory", "10000000"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::map<CK_OBJECT_HANDLE, std::string> completed;
    std::mt19937 random(12345);
    for (int round = 0; round < kRounds; ++round) {
        Child writer(binPath("vtoken_peer"), {"create-data", "1", "-1", "r" + std::to_string(round) + "-"},
                     {{"CV5_PEER_PIN", kUserPin}});
        ASSERT_TRUE(writer.started());
        auto ready = writer.readLine(60000);
        ASSERT_TRUE(ready && *ready == "ready") << (ready ? *ready : "no output");
        const int wanted = 2 + static_cast<int>(random() % 5);
        for (int i = 0; i < wanted; ++i) {
            auto line = writer.readLine(60000);
            ASSERT_TRUE(line && line->rfind("created ", 0) == 0) << (line ? *line : "no output");
            auto sp = line->find(' ', 8);
            completed[std::stoul(line->substr(8, sp - 8))] = line->substr(sp + 1);
        }
        // Kill while the writer is busy with its next object (most of its time is spent writing);
        // the pause only varies the point of the kill.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        writer.kill(SIGKILL);
        EXPECT_EQ(writer.wait(), -1);
        // What it reported before dying is kept; what it had not reported may be there too.
        while (auto line = writer.readLine(0)) {
            if (line->rfind("created ", 0) == 0) {
                auto sp = line->find(' ', 8);
                completed[std::stoul(line->substr(8, sp - 8))] = line->substr(sp + 1);
            }
        }
    }

    load();
    CK_SESSION_HANDLE s = openSession(f(), 1);
    ASSERT_NE(s, 0u);
    auto handles = findAll(f(), s, {});
    EXPECT_GE(handles.size(), completed.size());
    EXPECT_LE(handles.size(), completed.size() + kRounds); // at most one unreported object per kill
    for (const auto& [h, label] : completed) {
        auto l = readAttr(f(), s, h, CKA_LABEL);
        EXPECT_EQ(std::string(l.begin(), l.end()), label) << "handle " << h;
    }
    // The token still takes writes and the tool still reads it.
    auto list = run({"list"});
    EXPECT_EQ(list.exitCode, 0) << list.output;
    ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
    CK_ULONG cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f()->C_CreateObject(s, t, 2, &h), CKR_OK);
}

// Writes that keep compacting the state file (a copy of megabytes, then a rename): a writer killed
// while its copy is half made leaves the old file whole, and the next writer carries on from it.
TEST_F(CrashTest, AWriterKilledWhileItCompactsLosesNothing) {
    createToken("CRASH-2", 1);
    auto r = run({"set", "--serial", "CRASH-2", "--memory", "60000000"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::filesystem::path copy = std::filesystem::path(stateDir()) / "state.tmp";
    std::map<CK_OBJECT_HANDLE, std::string> completed;
    auto note = [&](const std::string& line) {
        if (line.rfind("created ", 0) != 0)
            return false;
        auto sp = line.find(' ', 8);
        completed[std::stoul(line.substr(8, sp - 8))] = line.substr(sp + 1);
        return true;
    };
    // A copy is told apart from the one a killed writer left by its inode and times.
    auto copyId = [&] {
        struct stat st {};
        if (lstat(copy.c_str(), &st) != 0)
            return std::string();
        return std::to_string(st.st_ino) + "." + std::to_string(st.st_mtim.tv_nsec) + "." +
               std::to_string(st.st_ctim.tv_nsec);
    };
    std::mt19937 random(777);
    std::string lastCopy = copyId();
    int caught = 0; // kills that left a copy half made
    for (int round = 0; round < 40 && caught < 3; ++round) {
        Child writer(binPath("vtoken_peer"), {"churn-data", "1", "c" + std::to_string(round) + "-"},
                     {{"CV5_PEER_PIN", kUserPin}});
        ASSERT_TRUE(writer.started());
        auto ready = writer.readLine(60000);
        ASSERT_TRUE(ready && *ready == "ready") << (ready ? *ready : "no output");
        // Killed as soon as a new copy shows (or a little after), else after a few seconds.
        const auto start = std::chrono::steady_clock::now();
        const auto delay = std::chrono::microseconds(random() % 3 == 0 ? random() % 2000 : 0);
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
            while (auto line = writer.readLine(0))
                ASSERT_TRUE(note(*line) || *line == "ready") << *line;
            const std::string seen = copyId();
            if (!seen.empty() && seen != lastCopy) {
                std::this_thread::sleep_for(delay);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        writer.kill(SIGKILL);
        EXPECT_EQ(writer.wait(), -1);
        while (auto line = writer.readLine(0))
            note(*line);
        // A half-made copy is left for the next writer to clear away.
        const std::string left = copyId();
        if (!left.empty() && left != lastCopy)
            ++caught;
        lastCopy = left;
    }
    EXPECT_GT(caught, 0) << "no writer was killed while it compacted";

    load();
    CK_SESSION_HANDLE s = openSession(f(), 1);
    ASSERT_NE(s, 0u);
    for (const auto& [h, label] : completed) {
        auto l = readAttr(f(), s, h, CKA_LABEL);
        EXPECT_EQ(std::string(l.begin(), l.end()), label) << "handle " << h;
    }
    ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
    CK_ULONG cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f()->C_CreateObject(s, t, 2, &h), CKR_OK);
}

} // namespace
} // namespace cv5test
