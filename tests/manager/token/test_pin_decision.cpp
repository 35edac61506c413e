/*
 * Tests decideAfterFailedPinCheck and readPinTries against the fake token module. The fake's
 * control block sets the result of the tries read and the four record bytes, and counts the reads.
 * Each table row fixes the failed check's result, the PIN kind and whether tries are read before
 * the locked check. It then expects a verdict and an exact number of reads. TearDown resets the
 * process-wide token layer so the next test starts unbound.
 */
#include <gtest/gtest.h>

#include "fake_module_helper.h"
#include "manager/token/pin_decision.h"

using namespace cv5::manager;

namespace {

// rv is the failed check's result and triesResult what reading the tries returns. soTries and
// userTries fill record bytes 1 and 3, and triesCalls is the exact number of reads expected.
struct DecisionCase {
    const char* name;
    CK_RV rv;
    PinKind kind;
    bool readTriesFirst;
    CK_RV triesResult;
    unsigned char soTries;
    unsigned char userTries;
    PinVerdict verdict;
    unsigned long triesCalls;
};
void PrintTo(const DecisionCase& c, std::ostream* os) {
    *os << c.name;
}

class MgrTokenPinDecision : public ::testing::TestWithParam<DecisionCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake_.bind());
        ctl_ = fake_.control();
    }
    void TearDown() override { resetTokenLayer(); }

    FakeModuleRef fake_{FAKE_TOKEN_PATH};
    FakeControl* ctl_ = nullptr;
};

TEST_P(MgrTokenPinDecision, FollowsTheRule) {
    const DecisionCase& c = GetParam();
    ctl_->triesResult = c.triesResult;
    ctl_->triesRecord[1] = c.soTries;
    ctl_->triesRecord[3] = c.userTries;
    // Bytes the rule must not read.
    ctl_->triesRecord[0] = 1;
    ctl_->triesRecord[2] = 1;
    EXPECT_EQ(decideAfterFailedPinCheck(c.rv, 1, c.kind, c.readTriesFirst), c.verdict);
    EXPECT_EQ(ctl_->triesCalls, c.triesCalls);
}

constexpr CK_RV kOk = CKR_OK;
constexpr CK_RV kFail = CKR_FUNCTION_FAILED;

// With readTriesFirst false, CKR_PIN_LOCKED is Blocked with no read. Otherwise one read is made,
// and a failed read gives Nothing, even for a locked PIN. After a good read, locked is Blocked.
// Any other result uses byte 1 for So and byte 3 for User: 0 is Blocked, 1 is LastChance and
// higher values are Invalid. Example so_reads_byte_1_not_3: the So byte 4 gives Invalid, though
// the User byte is 1.
INSTANTIATE_TEST_SUITE_P(
    Table, MgrTokenPinDecision,
    ::testing::Values(DecisionCase{"locked_without_reading", CKR_PIN_LOCKED, PinKind::User, false, kOk, 5, 5,
                                   PinVerdict::Blocked, 0},
                      DecisionCase{"tries_unreadable_shows_nothing", CKR_PIN_INCORRECT, PinKind::User, false,
                                   kFail, 5, 5, PinVerdict::Nothing, 1},
                      DecisionCase{"user_last_try", CKR_PIN_INCORRECT, PinKind::User, false, kOk, 5, 1,
                                   PinVerdict::LastChance, 1},
                      DecisionCase{"so_last_try", CKR_PIN_INCORRECT, PinKind::So, false, kOk, 1, 5,
                                   PinVerdict::LastChance, 1},
                      DecisionCase{"user_zero_tries_blocked", CKR_PIN_INCORRECT, PinKind::User, false, kOk, 5,
                                   0, PinVerdict::Blocked, 1},
                      DecisionCase{"user_more_tries_invalid", CKR_PIN_INCORRECT, PinKind::User, false, kOk, 0,
                                   4, PinVerdict::Invalid, 1},
                      DecisionCase{"so_reads_byte_1_not_3", CKR_PIN_INCORRECT, PinKind::So, false, kOk, 4, 1,
                                   PinVerdict::Invalid, 1},
                      DecisionCase{"any_failure_goes_through_tries", CKR_DEVICE_ERROR, PinKind::User, false,
                                   kOk, 5, 3, PinVerdict::Invalid, 1},
                      DecisionCase{"tries_first_unreadable_hides_locked", CKR_PIN_LOCKED, PinKind::So, true,
                                   kFail, 5, 5, PinVerdict::Nothing, 1},
                      DecisionCase{"tries_first_then_locked", CKR_PIN_LOCKED, PinKind::So, true, kOk, 5, 5,
                                   PinVerdict::Blocked, 1},
                      DecisionCase{"tries_first_last_try", CKR_PIN_INCORRECT, PinKind::So, true, kOk, 1, 5,
                                   PinVerdict::LastChance, 1}),
    [](const auto& info) { return std::string(info.param.name); });

class MgrTokenPinDecisionMisc : public ::testing::Test {
protected:
    void TearDown() override { resetTokenLayer(); }
};

// With nothing bound, readPinTries fails and the three-argument call acts as if readTriesFirst
// were false. A locked PIN is Blocked without a read, and an incorrect PIN shows Nothing.
TEST_F(MgrTokenPinDecisionMisc, NoAuxTableShowsNothing) {
    uint8_t so = 9, user = 9;
    EXPECT_FALSE(readPinTries(1, so, user));
    EXPECT_EQ(decideAfterFailedPinCheck(CKR_PIN_INCORRECT, 1, PinKind::User), PinVerdict::Nothing);
    EXPECT_EQ(decideAfterFailedPinCheck(CKR_PIN_LOCKED, 1, PinKind::User), PinVerdict::Blocked);
}

// Binds its own fake reference, and TearDown still resets the layer afterwards. The so output
// comes from byte 1 and the user output from byte 3.
TEST_F(MgrTokenPinDecisionMisc, ReadPinTriesGivesBytes1And3) {
    FakeModuleRef fake(FAKE_TOKEN_PATH);
    ASSERT_TRUE(fake.bind());
    fake.control()->triesRecord[1] = 7;
    fake.control()->triesRecord[3] = 2;
    uint8_t so = 0, user = 0;
    ASSERT_TRUE(readPinTries(1, so, user));
    EXPECT_EQ(so, 7);
    EXPECT_EQ(user, 2);
}

} // namespace
