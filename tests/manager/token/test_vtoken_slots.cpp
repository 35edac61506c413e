/*
 * Checks that the virtual token binds under the default module name, and how slots are enumerated
 * when tokens sit in chosen slots. Each case places tokens, then checks the slot globals, the list
 * of slot ids and every slot's record. The last two tests inject one failure into C_GetSlotList or
 * C_GetTokenInfo and check what enumeration keeps.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vtoken_helper.h"

namespace {

using MgrTokenVirtualBind = MgrTokenVirtualFixture;

TEST_F(MgrTokenVirtualBind, BindsTheVirtualTokenByName) {
    // No override is set in this fixture, so bind() uses this default name.
    EXPECT_EQ(CTokenModule::moduleName(), "libcv5csp11.so");
    ASSERT_TRUE(CTokenModule::instance().bind());
    CK_FUNCTION_LIST* fl = CTokenModule::instance().functionList();
    ASSERT_NE(fl, nullptr);
    ASSERT_NE(g_auxTable.load(), nullptr);
    CK_ULONG count = 0;
    // A null list asks C_GetSlotList only for the number of slots.
    EXPECT_EQ(fl->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_GE(count, 1u);
    EXPECT_TRUE(CTokenModule::instance().unbind());
    // The second unbind() succeeds and leaves both pointers null.
    EXPECT_TRUE(CTokenModule::instance().unbind());
    EXPECT_EQ(CTokenModule::instance().functionList(), nullptr);
    EXPECT_EQ(g_auxTable.load(), nullptr);
}

struct EnumerationCase {
    const char* name;
    unsigned slotCount;
    std::vector<unsigned> tokenSlots;
    CK_SLOT_ID expected;
};
void PrintTo(const EnumerationCase& c, std::ostream* os) {
    *os << c.name;
}

class MgrTokenVirtualEnumeration : public MgrTokenVirtualFixture,
                                   public ::testing::WithParamInterface<EnumerationCase> {};

TEST_P(MgrTokenVirtualEnumeration, RecordsEverySlotAndSelects) {
    const EnumerationCase& c = GetParam();
    initSlots(c.slotCount);
    // Each token gets serial SER<n> and label "Token <n>" in slot n.
    for (unsigned slot : c.tokenSlots)
        createToken("SER" + std::to_string(slot), slot, "87654321", "12345678",
                    "Token " + std::to_string(slot));
    bindAndEnumerate();

    EXPECT_EQ(g_currentSlot.load(), c.expected);
    EXPECT_EQ(g_tokenSlot.load(), c.expected);
    std::vector<CK_SLOT_ID> expectedIds;
    // initSlots numbers the slots from 1 upward, and the manager keeps them in that order.
    for (unsigned i = 1; i <= c.slotCount; ++i)
        expectedIds.push_back(i);
    EXPECT_EQ(CSlotManager::instance().slotIds(), expectedIds);
    for (CK_SLOT_ID id : expectedIds) {
        CSlotRecord* record = CSlotManager::instance().find(id);
        ASSERT_NE(record, nullptr);
        const bool hasToken = std::find(c.tokenSlots.begin(), c.tokenSlots.end(),
                                        static_cast<unsigned>(id)) != c.tokenSlots.end();
        EXPECT_EQ(record->tokenPresent, hasToken) << "slot " << id;
        EXPECT_EQ(record->tokenInfoValid, hasToken) << "slot " << id;
        EXPECT_FALSE(record->slotDescription.empty());
        EXPECT_NE(record->auxTable(), nullptr);
        if (hasToken) {
            EXPECT_EQ(record->label, "Token " + std::to_string(id));
            // The serial number is kept as the padded 16-byte field, whatever the length of the
            // text given.
            EXPECT_EQ(record->serialNumber.size(), 16u);
        }
    }
    // The main window repeats the choice and starts its watcher only with slots.
    EXPECT_TRUE(CSlotManager::instance().selectCurrentSlot());
    EXPECT_EQ(g_currentSlot.load(), c.expected);
}

// With no token, slot 1 is chosen. With tokens in slots 1 and 3, the later slot 3 is chosen.
INSTANTIATE_TEST_SUITE_P(Table, MgrTokenVirtualEnumeration,
                         ::testing::Values(EnumerationCase{"no_token_first_slot", 3, {}, 1},
                                           EnumerationCase{"one_token", 3, {2}, 2},
                                           EnumerationCase{"two_tokens_later_wins", 4, {1, 3}, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

using MgrTokenVirtualFailures = MgrTokenVirtualFixture;

TEST_F(MgrTokenVirtualFailures, UnreadableSlotListFailsTheEnumeration) {
    initSlots(2);
    createToken("AAA", 1);
    ASSERT_TRUE(CTokenModule::instance().bind());
    // The fault is armed after bind(), so it hits enumeration's slot-list read. The manager is
    // then left with no slot ids.
    setFault("C_GetSlotList", CKR_DEVICE_ERROR, 1);
    EXPECT_FALSE(CSlotManager::instance().enumerate());
    EXPECT_TRUE(CSlotManager::instance().slotIds().empty());
}

TEST_F(MgrTokenVirtualFailures, UnreadableTokenInfoLeavesTheRecordInvalid) {
    initSlots(1);
    createToken("AAA", 1);
    ASSERT_TRUE(CTokenModule::instance().bind());
    // This single fault hits the token read during enumeration. The slot info still shows the
    // token as present, but the record is invalid and has no label. The next read finds the fault
    // used up and reads the token's label.
    setFault("C_GetTokenInfo", CKR_DEVICE_ERROR, 1);
    ASSERT_TRUE(CSlotManager::instance().enumerate());
    CSlotRecord* record = CSlotManager::instance().find(1);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->tokenPresent);
    EXPECT_FALSE(record->tokenInfoValid);
    EXPECT_TRUE(record->label.empty());
    EXPECT_TRUE(record->readTokenInfo());
    EXPECT_EQ(record->label, "Test Token");
}

} // namespace
