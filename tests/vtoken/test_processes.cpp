// Events and changes seen across processes: the peer program and cv5token
// run beside the module loaded in this test.
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "child.h"
#include "vtoken_test.h"

namespace cv5test {
namespace {

// Timeout in milliseconds, used both for reading a child's lines and for waiting on futures.
constexpr int kWaitMs = 60000; // generous: the machine may be loaded

class Processes : public ModuleTest {
protected:
    // Starts the vtoken_peer program with its arguments and extra environment. EXPECT is used
    // because gtest's ASSERT cannot be used in a function that returns a value, so the test goes
    // on with the child even if it failed to start.
    std::unique_ptr<Child> peer(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {}) {
        auto c = std::make_unique<Child>(binPath("vtoken_peer"), args, env);
        EXPECT_TRUE(c->started());
        return c;
    }
    // ASSERT here only returns from this helper, not from the test. On a timeout it reports the
    // line that was expected.
    static void expectLine(Child& c, const std::string& want) {
        auto line = c.readLine(kWaitMs);
        ASSERT_TRUE(line) << "no line, expected '" << want << "'";
        EXPECT_EQ(*line, want);
    }
    // Formats the line a peer prints for an event: "event <slot> <code> <param>" in decimal, so
    // event(1, 7, 0) gives "event 1 7 0".
    static std::string event(uint32_t slot, uint32_t code, uint32_t param) {
        std::ostringstream s;
        s << "event " << slot << " " << code << " " << param;
        return s.str();
    }
};

TEST_F(Processes, InsertionReachesAPollerAndABlockedAuxWaitInOtherProcesses) {
    // The token starts in slot 0 and only reaches slot 2 through insert().
    createToken("MOVE-1", 0);
    auto poller = peer({"poll-slot"});
    auto waiter = peer({"wait-aux", "2"});
    // Each process only sees events written after its own initialisation, so both peers must
    // report "ready" before the insertion.
    expectLine(*poller, "ready");
    expectLine(*waiter, "ready");
    insert("MOVE-1", 2);
    expectLine(*poller, "slot 2");
    // The waiter was asked for 2 events and exits with 0 once it has printed the insertion and the
    // removal.
    expectLine(*waiter, event(2, CV5_EVENT_TOKEN_INSERTED, 0));
    remove(2);
    expectLine(*waiter, event(2, CV5_EVENT_TOKEN_REMOVED, 0));
    EXPECT_EQ(poller->wait(), 0);
    EXPECT_EQ(waiter->wait(), 0);
}

TEST_F(Processes, ObjectCreatedElsewhereIsReadHereWithTheHandleOfItsEvent) {
    createToken("SHARE-1", 1);
    load();
    // The peer makes one data object labelled with the prefix and its index, here "from-peer-0",
    // and then prints "created <handle> <label>".
    auto writer = peer({"create-data", "1", "1", "from-peer-"}, {{"CV5_PEER_PIN", kUserPin}});
    expectLine(*writer, "ready");
    auto created = writer->readLine(kWaitMs);
    ASSERT_TRUE(created);

    CK_SLOT_ID slot = 0;
    uint32_t code = 0, param = 0;
    // Data objects raise no saving notices: the first event is the creation.
    ASSERT_EQ(aux()->waitForTokenEvent(0, &slot, &code, &param, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(code, CV5_EVENT_OBJECT_CREATED);
    // The handle the peer got matches the parameter of this process's event, and the same handle
    // reads the object here.
    EXPECT_EQ(*created, "created " + std::to_string(param) + " from-peer-0");
    CK_SESSION_HANDLE s = openSession(f(), 1);
    auto label = readAttr(f(), s, param, CKA_LABEL);
    EXPECT_EQ(std::string(label.begin(), label.end()), "from-peer-0");
    EXPECT_EQ(writer->wait(), 0);

    // And the other way round, a certificate made here is read by a new process.
    ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
    CK_ULONG cls = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    // Filler value, 100 bytes long.
    std::string value(100, '\x30');
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_LABEL, const_cast<char*>("from-here"), 9},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(f()->C_CreateObject(s, t, 4, &h), CKR_OK);
    // Saving notice, creation, saved notice: in this order.
    for (uint32_t expected : {CV5_EVENT_SAVING_OBJECT, CV5_EVENT_OBJECT_CREATED, CV5_EVENT_OBJECT_SAVED}) {
        ASSERT_EQ(aux()->waitForTokenEvent(0, &slot, &code, &param, nullptr), CKR_OK);
        EXPECT_EQ(code, expected);
        // The saving notices carry the object kind as their parameter; the creation carries the
        // handle.
        EXPECT_EQ(param, expected == CV5_EVENT_OBJECT_CREATED ? h : CV5_OBJECT_KIND_CERTIFICATE);
    }
    // A new process reads the certificate through the handle this one got.
    auto reader = peer({"read-label", "1", std::to_string(h)});
    expectLine(*reader, "label from-here");
}

TEST_F(Processes, FinalizeReleasesABlockedEventWait) {
    createToken("FIN-1", 1);
    load();
    // The promise only tells the test that the aux thread is about to call the wait. C_Finalize
    // must return from whichever waits are blocked, and the calls must end with
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    std::promise<void> entering;
    auto auxResult = std::async(std::launch::async, [&] {
        CK_SLOT_ID slot;
        uint32_t code, param;
        entering.set_value();
        return aux()->waitForTokenEvent(0, &slot, &code, &param, nullptr);
    });
    auto slotResult = std::async(std::launch::async, [&] {
        CK_SLOT_ID slot;
        return f()->C_WaitForSlotEvent(0, &slot, nullptr);
    });
    entering.get_future().wait();
    // The module stays usable from other threads while they wait.
    EXPECT_EQ(tokenInfo().ulMinPinLen, 8u);
    ASSERT_EQ(f()->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(auxResult.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(auxResult.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(slotResult.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(slotResult.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    // A later caller is refused at once.
    CK_SLOT_ID slot;
    uint32_t code, param;
    EXPECT_EQ(aux()->waitForTokenEvent(0, &slot, &code, &param, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Processes, ABlockingSlotWaitWakesOnAnInsertionByTheTool) {
    createToken("WAKE-1", 0);
    load();
    auto waited = std::async(std::launch::async, [&] {
        CK_SLOT_ID slot = 0;
        // Flags 0 make the call block until an event arrives.
        CK_RV rv = f()->C_WaitForSlotEvent(0, &slot, nullptr);
        return std::make_pair(rv, slot);
    });
    insert("WAKE-1", 1);
    ASSERT_EQ(waited.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    auto [rv, slot] = waited.get();
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(slot, 1u);
}

TEST_F(Processes, EachProcessSeesOnlyEventsAfterItsInitialize) {
    createToken("HIST-1", 1);
    // The token was removed before load(), so this process must not see that earlier history.
    remove(1);
    load();
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    insert("HIST-1", 2);
    ASSERT_EQ(f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 2u);
    // The insertion is consumed by one slot-event read. The aux reader keeps its own offset.
    EXPECT_EQ(f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    // The aux cursor is separate: it still holds the insertion.
    uint32_t code = 0, param = 0;
    ASSERT_EQ(aux()->waitForTokenEvent(0, &slot, &code, &param, nullptr), CKR_OK);
    EXPECT_EQ(code, CV5_EVENT_TOKEN_INSERTED);
}

TEST_F(Processes, EventWaitsFollowATokenFolderRemovedAndMadeAgain) {
    createToken("OLD-1", 1);
    load();
    // This process has read further in the old journal than the new one will be long.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(run({"event", "--slot", "1", "--code", "0x103"}).exitCode, 0);
    CK_SLOT_ID slot = 0;
    uint32_t code = 0, param = 0;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(aux()->waitForTokenEvent(0, &slot, &code, &param, nullptr), CKR_OK);

    auto waited = std::async(std::launch::async, [&] {
        CK_SLOT_ID s = 0;
        uint32_t c = 0, p = 0;
        CK_RV rv = aux()->waitForTokenEvent(0, &s, &c, &p, nullptr);
        return std::make_tuple(rv, s, c);
    });
    // The whole state folder is deleted and made again. The blocked wait must notice and read the
    // new journal's first event, the insertion into slot 2.
    std::filesystem::remove_all(stateDir());
    createToken("NEW-1", 2);
    const auto status = waited.wait_for(std::chrono::milliseconds(kWaitMs));
    // A future from std::async blocks in its destructor, so the wait is released before the test
    // can fail and return.
    if (status != std::future_status::ready)
        f()->C_Finalize(nullptr); // releases the wait, so that the test ends
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(waited.get(), std::make_tuple(CKR_OK, CK_SLOT_ID(2), uint32_t(CV5_EVENT_TOKEN_INSERTED)));
    // The slot events' reader starts the new journal from its beginning too.
    ASSERT_EQ(f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 2u);
    EXPECT_EQ(f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(Processes, LongOperationsReachTheAuxWait) {
    createToken("LONG-1", 1);
    load();
    // The peer, started before any of the events, reads three events and prints them in the order
    // they were written.
    auto waiter = peer({"wait-aux", "3"});
    expectLine(*waiter, "ready");
    auto r = run({"event", "--slot", "1", "--code", "0x100"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', 32);
    ASSERT_EQ(f()->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoPin.data())),
                               kSoPin.size(), label),
              CKR_OK);
    expectLine(*waiter, event(1, CV5_EVENT_BUSY_BEGIN, 0));
    expectLine(*waiter, event(1, CV5_EVENT_INIT_BEGIN, 0));
    expectLine(*waiter, event(1, CV5_EVENT_INIT_DONE, 0));
}

// Two peers each write 25 objects at the same time, before this process loads the module. Fifty
// distinct labels, including both last ones, show that no write was lost.
TEST_F(Processes, TwoWritersAtOnceLoseNothing) {
    createToken("BUSY-1", 1);
    auto a = peer({"create-data", "1", "25", "a-"}, {{"CV5_PEER_PIN", kUserPin}});
    auto b = peer({"create-data", "1", "25", "b-"}, {{"CV5_PEER_PIN", kUserPin}});
    EXPECT_EQ(a->wait(), 0);
    EXPECT_EQ(b->wait(), 0);
    load();
    CK_SESSION_HANDLE s = openSession(f(), 1);
    std::set<std::string> labels;
    for (auto h : findAll(f(), s, {})) {
        auto l = readAttr(f(), s, h, CKA_LABEL);
        labels.insert(std::string(l.begin(), l.end()));
    }
    EXPECT_EQ(labels.size(), 50u);
    EXPECT_TRUE(labels.count("a-24") && labels.count("b-24"));
}

} // namespace
} // namespace cv5test
