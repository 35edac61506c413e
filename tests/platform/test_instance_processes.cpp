// The single-instance mutex and the registered message between two processes, on every backend: the
// second process is the peer program, started the platform's own way.
#include "isolated.h"
#include "peer.h"
#include "platform/instance.h"
#include "platform/process.h"

#include <gtest/gtest.h>

using namespace cv5::platform;
using namespace std::chrono_literals;

namespace {

// Kernel object names are shared by the whole session on Windows: each test process uses its own.
std::string unique(const std::string& name) {
    return name + "-" + std::to_string(selfPid());
}

class InstancePeers : public ::testing::Test {
protected:
    cv5::test::IsolatedRuntime isolated;
    const std::string mutexName = unique("{0DA2708E-5114-41b5-80D8-719B76E078FB}_certmoor_single_instance");
    const std::string messageName = unique("{0DA2708E-5114-41b5-80D8-719B76E078FB}_certmoor_msgid");
    const std::string readyName = unique("cv5-peer-ready");
};

} // namespace

TEST_F(InstancePeers, MutexIsHeldAcrossProcessesUntilItsHolderEnds) {
    cv5::test::Peer holder({"hold-mutex", mutexName, readyName});
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(cv5::test::awaitHeld(readyName));
    {
        NamedMutex second(mutexName);
        EXPECT_FALSE(second.owned());
        EXPECT_TRUE(second.alreadyExisted());
        EXPECT_FALSE(second.failed());
        NamedMutex other(mutexName + " other");
        EXPECT_TRUE(other.owned());
    }
    holder.kill(); // a killed holder releases it
    NamedMutex after(mutexName);
    EXPECT_TRUE(after.owned());
    NamedMutex inProcess(mutexName);
    EXPECT_TRUE(inProcess.alreadyExisted());
}

TEST_F(InstancePeers, BroadcastReachesAReceiverInAnotherProcess) {
    const std::uint32_t id = registerMessage(messageName);
    EXPECT_GE(id, 0xC000u);
    EXPECT_LE(id, 0xFFFFu);
    std::string upper = messageName;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(registerMessage(upper), id);
    EXPECT_EQ(registerMessage(""), 0u);
    EXPECT_EQ(broadcastMessage(messageName, 1, 0), 0); // nobody listens yet

    InstanceReceiver local(messageName);
    ASSERT_TRUE(local.isValid());
    EXPECT_EQ(local.messageId(), id);
    cv5::test::Peer receiver({"receive", messageName, readyName});
    ASSERT_TRUE(receiver.started());
    ASSERT_TRUE(cv5::test::awaitHeld(readyName));

    EXPECT_EQ(broadcastMessage(messageName, 3, -5), 2);
    InstanceMessage m;
    ASSERT_TRUE(local.waitMessage(m, 30s));
    EXPECT_EQ(m.id, id);
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_EQ(m.lParam, -5);
    EXPECT_EQ(receiver.wait(), 0);
    EXPECT_FALSE(local.readMessage(m));                // exactly one each
    EXPECT_EQ(broadcastMessage(messageName, 1, 0), 1); // the ended receiver is gone
}
