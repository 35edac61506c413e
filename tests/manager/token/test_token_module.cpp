/*
 * Checks how the CTokenModule singleton binds and unbinds against fake libraries that each lack
 * one piece. The tests cover the error text, whether a failed bind leaves the library mapped, and
 * that C_Finalize runs at most once. Finalisation is also checked to happen only for a module
 * whose initialisation this binder made. isLoaded() looks at the process's loaded libraries
 * directly. TearDown resets the token layer between tests.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "fake_module_helper.h"

namespace {

bool isLoaded(const char* path) {
    // RTLD_NOLOAD returns a handle only for a library that is already mapped, and never loads one.
    // The reference this call adds is dropped again at once.
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return false;
    dlclose(h);
    return true;
}

class MgrTokenBind : public ::testing::Test {
protected:
    void TearDown() override { resetTokenLayer(); }
};

TEST_F(MgrTokenBind, FailsAndUnloadsWithoutGetFunctionList) {
    // Points the next bind() at the given path in place of the default module name.
    CTokenModule::setModuleNameForTesting(FAKE_NO_GFL_PATH);
    EXPECT_FALSE(CTokenModule::instance().bind());
    // The reason names the step and the file.
    const std::string why = CTokenModule::instance().lastError();
    EXPECT_NE(why.find("C_GetFunctionList"), std::string::npos) << why;
    EXPECT_NE(why.find(FAKE_NO_GFL_PATH), std::string::npos) << why;
    EXPECT_EQ(CTokenModule::instance().functionList(), nullptr);
    // The aux table global stays null whenever bind() fails.
    EXPECT_EQ(g_auxTable.load(), nullptr);
    EXPECT_FALSE(isLoaded(FAKE_NO_GFL_PATH));
}

TEST_F(MgrTokenBind, FailsAndUnloadsWhenAlreadyInitialized) {
    CTokenModule::setModuleNameForTesting(FAKE_ALREADY_INIT_PATH);
    EXPECT_FALSE(CTokenModule::instance().bind());
    EXPECT_NE(CTokenModule::instance().lastError().find("CKR_CRYPTOKI_ALREADY_INITIALIZED"),
              std::string::npos);
    EXPECT_EQ(CTokenModule::instance().functionList(), nullptr);
    EXPECT_FALSE(isLoaded(FAKE_ALREADY_INIT_PATH));
    // Nothing to finalise: the module was never ours.
    FakeModuleRef fake(FAKE_ALREADY_INIT_PATH);
    CTokenModule::instance().unbind();
    EXPECT_EQ(fake.control()->finalizeCalls, 0u);
}

TEST_F(MgrTokenBind, FailsWithoutAuxEntryButStaysInitialised) {
    FakeModuleRef fake(FAKE_NO_AUX_PATH);
    ASSERT_NE(fake.control(), nullptr);
    // Without the aux entry, bind() fails but leaves the module initialised with its function list
    // set. unbind() is therefore still needed, and it finalises exactly once.
    EXPECT_FALSE(fake.bind());
    EXPECT_EQ(fake.control()->initializeCalls, 1u);
    EXPECT_NE(CTokenModule::instance().functionList(), nullptr);
    EXPECT_EQ(g_auxTable.load(), nullptr);
    CTokenModule::instance().unbind();
    EXPECT_EQ(fake.control()->finalizeCalls, 1u);
}

TEST_F(MgrTokenBind, MissingModuleFails) {
    CTokenModule::setModuleNameForTesting("/nonexistent/libcv5csp11.so");
    EXPECT_FALSE(CTokenModule::instance().bind());
    EXPECT_EQ(CTokenModule::instance().functionList(), nullptr);
}

TEST_F(MgrTokenBind, UnbindTwiceFinalisesOnce) {
    FakeModuleRef fake(FAKE_TOKEN_PATH);
    ASSERT_TRUE(fake.bind());
    EXPECT_NE(g_auxTable.load(), nullptr);
    EXPECT_TRUE(CTokenModule::instance().unbind());
    // A second unbind() still reports success but calls into nothing.
    EXPECT_TRUE(CTokenModule::instance().unbind());
    EXPECT_EQ(fake.control()->finalizeCalls, 1u);
    EXPECT_EQ(CTokenModule::instance().functionList(), nullptr);
    EXPECT_EQ(g_auxTable.load(), nullptr);
}

TEST_F(MgrTokenBind, SecondBindKeepsTheBoundModule) {
    FakeModuleRef fake(FAKE_TOKEN_PATH);
    ASSERT_TRUE(fake.bind());
    // Binding again while bound succeeds without a second C_Initialize.
    EXPECT_TRUE(CTokenModule::instance().bind());
    EXPECT_EQ(fake.control()->initializeCalls, 1u);
    EXPECT_NE(CTokenModule::instance().functionList(), nullptr);
}

TEST_F(MgrTokenBind, SlotRecordsGiveBackTheirModuleReferences) {
    {
        FakeModuleRef fake(FAKE_TOKEN_PATH);
        ASSERT_TRUE(fake.bind());
        ASSERT_TRUE(CSlotManager::instance().enumerate());
        ASSERT_NE(CSlotManager::instance().find(1), nullptr);
    }
    CSlotManager::instance().clear();
    CTokenModule::instance().unbind();
    EXPECT_FALSE(isLoaded(FAKE_TOKEN_PATH));
}

} // namespace
