// The module loader names the step that failed, the file and the module's result.
#include <gtest/gtest.h>

#include <string>

#include "fake_module/fake_control.h"
#include "pkcs11/module_loader.h"
#include "pkcs11/rv_text.h"
#include "platform/library.h"

namespace {

using cv5::pkcs11::LoadStep;
using cv5::pkcs11::ModuleLoader;

// A reference of the test's own, so the counters survive the loader's release.
FakeControl* control(const cv5::platform::LibraryHandle& library) {
    // Looks up the fake module's exported fake_control entry and calls it; a missing symbol gives
    // nullptr.
    auto fn = reinterpret_cast<FakeControlFn>(library.symbol("fake_control"));
    return fn ? fn() : nullptr;
}

// name becomes the instance suffix, and step is the loader step the error must report.
struct FailureCase {
    const char* name;
    std::string path;
    LoadStep step;
    const char* text; // part of the error text besides the path
};

class LoaderFailure : public ::testing::TestWithParam<FailureCase> {};

// Each failing load must record the step and the exact path, mention both in its text, and leave
// the loader with no open library, no function list and no aux table.
TEST_P(LoaderFailure, NamesStepFileAndResultAndKeepsNothing) {
    const FailureCase& c = GetParam();
    ModuleLoader loader;
    EXPECT_FALSE(loader.load(c.path));
    EXPECT_EQ(loader.error().step, c.step);
    EXPECT_EQ(loader.error().path, c.path);
    const std::string text = loader.error().text();
    EXPECT_NE(text.find(c.path), std::string::npos) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_FALSE(loader.isOpen());
    EXPECT_EQ(loader.functions(), nullptr);
    EXPECT_EQ(loader.auxTable(), nullptr);
}

// One case per loader step, with two for opening, in the order the loader runs them. The
// already-initialised case also shows the module's result printed by name after the function that
// failed.
INSTANTIATE_TEST_SUITE_P(
    Steps, LoaderFailure,
    ::testing::Values(
        FailureCase{"missing_file", "/nonexistent/libcv5nothing.so", LoadStep::OpenLibrary,
                    "cannot be loaded"},
        FailureCase{"relative_path", "lib/libcv5csp11.so", LoadStep::OpenLibrary,
                    "a relative path is refused"},
        FailureCase{"no_function_list", FAKE_NO_GFL_PATH, LoadStep::GetFunctionList, "C_GetFunctionList"},
        FailureCase{"already_initialised", FAKE_ALREADY_INIT_PATH, LoadStep::Initialize,
                    "C_Initialize failed: CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        FailureCase{"no_aux_table", FAKE_NO_AUX_PATH, LoadStep::GetAuxTable, "E_GetAuxFunctionList"}),
    [](const auto& info) { return std::string(info.param.name); });

// When only the aux table lookup fails, C_Initialize has already succeeded, so the loader must
// call C_Finalize exactly once before reporting the failure.
TEST(ModuleLoader, AuxFailureAfterInitialiseFinalisesAgain) {
    auto own = cv5::platform::LibraryHandle::load(FAKE_NO_AUX_PATH);
    FakeControl* c = control(own);
    ASSERT_NE(c, nullptr);
    const unsigned long before = c->finalizeCalls;
    ModuleLoader loader;
    EXPECT_FALSE(loader.load(FAKE_NO_AUX_PATH));
    EXPECT_EQ(c->finalizeCalls, before + 1);
}

// A full load runs every step. A second initialize() returns true without another C_Initialize,
// and destroying the loader at the closing brace calls C_Finalize exactly once.
TEST(ModuleLoader, LoadsInitialisesAndFinalisesOnce) {
    auto own = cv5::platform::LibraryHandle::load(FAKE_TOKEN_PATH);
    FakeControl* c = control(own);
    ASSERT_NE(c, nullptr);
    const unsigned long inits = c->initializeCalls;
    const unsigned long finals = c->finalizeCalls;
    {
        ModuleLoader loader;
        ASSERT_TRUE(loader.load(FAKE_TOKEN_PATH)) << loader.error().text();
        EXPECT_FALSE(loader.error());
        EXPECT_NE(loader.functions(), nullptr);
        EXPECT_NE(loader.auxTable(), nullptr);
        EXPECT_TRUE(loader.isInitialised());
        // Steps already done are not repeated.
        EXPECT_TRUE(loader.initialize());
        EXPECT_EQ(c->initializeCalls, inits + 1);
    }
    EXPECT_EQ(c->finalizeCalls, finals + 1);
}

// Passing false skips C_Initialize, and the destructor must then not call C_Finalize either.
TEST(ModuleLoader, WithoutInitialiseNeverFinalises) {
    auto own = cv5::platform::LibraryHandle::load(FAKE_TOKEN_PATH);
    FakeControl* c = control(own);
    const unsigned long finals = c->finalizeCalls;
    {
        ModuleLoader loader;
        ASSERT_TRUE(loader.load(FAKE_TOKEN_PATH, false)) << loader.error().text();
        EXPECT_FALSE(loader.isInitialised());
    }
    EXPECT_EQ(c->finalizeCalls, finals);
}

// Known codes come back as their names, unknown ones as 0x and eight hex digits, and vendor codes
// as an offset from CKR_VENDOR_DEFINED. So 0x1234 gives 0x00001234, and CKR_VENDOR_DEFINED + 5
// gives CKR_VENDOR_DEFINED+0x5.
TEST(RvText, NamesKnownCodesAndSpellsOthers) {
    EXPECT_EQ(cv5::pkcs11::rvText(CKR_OK), "CKR_OK");
    EXPECT_EQ(cv5::pkcs11::rvText(CKR_PIN_INCORRECT), "CKR_PIN_INCORRECT");
    EXPECT_EQ(cv5::pkcs11::rvText(0x1234), "0x00001234");
    EXPECT_EQ(cv5::pkcs11::rvText(CKR_VENDOR_DEFINED + 5), "CKR_VENDOR_DEFINED+0x5");
}

} // namespace
