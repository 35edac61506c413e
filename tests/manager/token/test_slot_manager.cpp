/*
 * Checks slot enumeration, slot choice, per-slot records and the object catalogue against a fake
 * module driven through a shared control block. Each test fills that block with slot ids, token
 * flags or object classes, binds the module through the fixture's reference, and then calls the
 * CSlotManager singleton and reads the g_currentSlot and g_tokenSlot globals. The control block is
 * written before bind() in every test. Later writes through ctl_ also reach the module, which lets
 * a test take a token away after enumeration.
 */
#include <gtest/gtest.h>

#include "fake_module_helper.h"
#include "manager/token/object_catalogue.h"

namespace {

class MgrTokenSlotsFake : public ::testing::Test {
protected:
    // The control pointer is taken once per test, and every write in the tests goes through it. A
    // write made after binding, such as clearing tokenPresent[0], is still seen by the module's
    // next answer.
    void SetUp() override { ctl_ = fake_.control(); }
    // The module, the slot manager and the slot globals outlive a single test. Resetting the layer
    // after each test is what lets EnumerateFailsWhenUnbound find nothing bound.
    void TearDown() override { resetTokenLayer(); }
    // Rewrites the slot table from index 0, with slotCount serving as the fill cursor and the
    // final count. The list order is the order the module reports, and slot selection depends on
    // that order.
    void setSlots(std::initializer_list<std::pair<CK_SLOT_ID, bool>> list) {
        ctl_->slotCount = 0;
        for (auto [id, present] : list) {
            ctl_->slotIds[ctl_->slotCount] = id;
            ctl_->tokenPresent[ctl_->slotCount] = present;
            ++ctl_->slotCount;
        }
    }

    FakeModuleRef fake_{FAKE_TOKEN_PATH};
    FakeControl* ctl_ = nullptr;
};

// An empty slot list still counts as a successful enumeration. Both slot globals stay 0, and
// selectCurrentSlot() then refuses.
TEST_F(MgrTokenSlotsFake, ModuleWithoutSlotsSelectsNothing) {
    setSlots({});
    ASSERT_TRUE(fake_.bind());
    EXPECT_TRUE(CSlotManager::instance().enumerate());
    EXPECT_TRUE(CSlotManager::instance().slotIds().empty());
    EXPECT_EQ(g_currentSlot.load(), 0u);
    EXPECT_EQ(g_tokenSlot.load(), 0u);
    // The main window starts no watcher then.
    EXPECT_FALSE(CSlotManager::instance().selectCurrentSlot());
}

TEST_F(MgrTokenSlotsFake, ChangingSlotCountFailsTheEnumeration) {
    setSlots({{1, true}, {2, false}});
    // Makes the module's slot count change between its answers. Enumeration then fails, and no
    // slot can be selected.
    ctl_->unstableSlotCount = 1;
    ASSERT_TRUE(fake_.bind());
    EXPECT_FALSE(CSlotManager::instance().enumerate());
    EXPECT_FALSE(CSlotManager::instance().selectCurrentSlot());
}

struct SelectionCase {
    const char* name;
    std::vector<std::pair<CK_SLOT_ID, bool>> slotList;
    // The slot id that both g_currentSlot and g_tokenSlot must hold after enumeration.
    CK_SLOT_ID expected;
};
// Makes gtest print only the case name when a parameterised case fails.
void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.name;
}

class MgrTokenSelection : public MgrTokenSlotsFake, public ::testing::WithParamInterface<SelectionCase> {};

// The rule under test picks the last slot in list order whose token is present, and otherwise the
// first listed slot. For {7 yes, 3 no, 5 yes} the answer is 5. For {9 yes, 1 yes} it is 1, because
// list position wins over id.
TEST_P(MgrTokenSelection, LastSlotWithATokenElseTheFirst) {
    const SelectionCase& c = GetParam();
    // This repeats setSlots inline because the case holds a vector rather than an
    // initializer_list.
    ctl_->slotCount = 0;
    for (auto [id, present] : c.slotList) {
        ctl_->slotIds[ctl_->slotCount] = id;
        ctl_->tokenPresent[ctl_->slotCount] = present;
        ++ctl_->slotCount;
    }
    ASSERT_TRUE(fake_.bind());
    ASSERT_TRUE(CSlotManager::instance().enumerate());
    EXPECT_EQ(g_currentSlot.load(), c.expected);
    EXPECT_EQ(g_tokenSlot.load(), c.expected);
    // Every listed slot is recorded, whether or not it holds a token.
    EXPECT_EQ(CSlotManager::instance().slotIds().size(), c.slotList.size());
}

// The name generator turns each case name into the test's suffix, so the names must stay valid
// gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, MgrTokenSelection,
    ::testing::Values(SelectionCase{"none_first_slot", {{4, false}, {2, false}}, 4},
                      SelectionCase{"one_token", {{1, false}, {2, true}, {3, false}}, 2},
                      SelectionCase{"two_tokens_later_wins", {{7, true}, {3, false}, {5, true}}, 5},
                      SelectionCase{"list_order_not_id_order", {{9, true}, {1, true}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MgrTokenSlotsFake, RecordKeepsWhatItSawWhenTheTokenGoes) {
    setSlots({{1, true}});
    ASSERT_TRUE(fake_.bind());
    ASSERT_TRUE(CSlotManager::instance().enumerate());
    CSlotRecord* record = CSlotManager::instance().find(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->slotDescription, "Fake Reader");
    EXPECT_EQ(record->slotManufacturer, "Tests");
    EXPECT_TRUE(record->tokenPresent);
    EXPECT_TRUE(record->tokenInfoValid);
    EXPECT_EQ(record->label, "Fake Token");
    // The serial number is kept as the full 16-byte field, which here is all padding spaces.
    EXPECT_EQ(record->serialNumber, std::string(16, ' '));
    EXPECT_NE(record->auxTable(), nullptr);

    // Removes the token only in the control block, after the record was filled.
    ctl_->tokenPresent[0] = 0;
    EXPECT_TRUE(record->readSlotInfo());
    EXPECT_TRUE(record->tokenPresent) << "a read without the flag leaves it set";
    // A failed token read marks the record invalid but keeps the label it read earlier.
    EXPECT_FALSE(record->readTokenInfo());
    EXPECT_FALSE(record->tokenInfoValid);
    EXPECT_EQ(record->label, "Fake Token");

    // add() of a known slot changes nothing.
    CSlotManager::instance().add(1);
    // The same pointer comes back, so add() did not replace the existing record.
    EXPECT_EQ(CSlotManager::instance().find(1), record);
}

TEST_F(MgrTokenSlotsFake, AddIgnoresUnreadableSlots) {
    setSlots({{1, true}});
    ASSERT_TRUE(fake_.bind());
    // Slot 42 is not in the module's list, so add() creates no record for it.
    CSlotManager::instance().add(42);
    EXPECT_EQ(CSlotManager::instance().find(42), nullptr);
}

TEST_F(MgrTokenSlotsFake, SessionIsOpenedOnceAndCached) {
    setSlots({{1, true}});
    ASSERT_TRUE(fake_.bind());
    ASSERT_TRUE(CSlotManager::instance().enumerate());
    CSlotRecord* record = CSlotManager::instance().find(1);
    ASSERT_NE(record, nullptr);
    // session() returns the module's return code together with the handle. The first session the
    // fake hands out is 1, and the record then reports it as cached.
    auto [rv, session] = record->session();
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(session, 1u);
    EXPECT_EQ(record->cachedSession(), 1u);

    // A record built by hand for slot 5, once the module is unbound, reports CKR_GENERAL_ERROR
    // instead of a session.
    CSlotRecord unbound(5);
    CTokenModule::instance().unbind();
    EXPECT_EQ(unbound.session().first, CKR_GENERAL_ERROR);
}

TEST_F(MgrTokenSlotsFake, EnumerateFailsWhenUnbound) {
    // Nothing is bound in this test, so enumeration and selection both fail.
    EXPECT_FALSE(CSlotManager::instance().enumerate());
    EXPECT_FALSE(CSlotManager::instance().selectCurrentSlot());
}

} // namespace

namespace {

// A module may answer CKA_CLASS in 4 bytes: the catalogue still sorts every object by its class and
// leaves out what it does not show.
TEST_F(MgrTokenSlotsFake, CatalogueReadsAFourByteClass) {
    // Four objects, one per class. classBytes = 4 makes the module answer CKA_CLASS in 4 bytes.
    ctl_->objectCount = 4;
    ctl_->objectClass[0] = CKO_CERTIFICATE;
    ctl_->objectClass[1] = CKO_PRIVATE_KEY;
    ctl_->objectClass[2] = CKO_SECRET_KEY;
    ctl_->objectClass[3] = CKO_DATA;
    ctl_->classBytes = 4;
    ASSERT_TRUE(fake_.bind());
    // setSlots is not called here, so find(1) depends on the control block's starting slot table
    // holding slot 1.
    ASSERT_TRUE(CSlotManager::instance().enumerate());
    CSlotRecord* record = CSlotManager::instance().find(1);
    ASSERT_NE(record, nullptr);
    // EnumerateObjects searches through g_loginSession, so this value must be set before the call.
    g_loginSession = 1;
    const unsigned long finals = ctl_->findFinalCalls;
    ASSERT_TRUE(EnumerateObjects(*record));
    // Exactly one C_FindObjectsFinal call per enumeration shows that the search is closed after it
    // runs.
    EXPECT_EQ(ctl_->findFinalCalls, finals + 1);
    std::vector<CK_OBJECT_CLASS> classes;
    for (const CTokenObject& o : record->objects)
        classes.push_back(o.objectClass);
    // The secret key is left out, and the other three keep the module's order.
    EXPECT_EQ(classes, (std::vector<CK_OBJECT_CLASS>{CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_DATA}));
    EXPECT_EQ(record->objects.front().label, "Obj1");
    // Sets the object settings back to zero before the test ends.
    ctl_->objectCount = 0;
    ctl_->classBytes = 0;
}

} // namespace
