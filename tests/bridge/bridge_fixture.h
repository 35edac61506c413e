// The bridge loaded in this process in front of SoftHSM2 with one token, chosen through the registry as
// the programs choose their module.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkcs11/module_loader.h"
#include "pkcs11/vendor.h"
#include "scoped_locations.h"
#include "softhsm.h"
#include "temp_dir.h"

namespace bridgetest {

inline constexpr const char* kTokenLabel = "Bridge A";

class BridgeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cv5test::SoftHsm::available())
            GTEST_SKIP() << "SoftHSM2 and OpenSC's tools are not installed (scripts/deps.sh)";
        temp_ = std::make_unique<cv5test::TempDir>("cv5bridge");
        locations_ = std::make_unique<cv5test::ScopedLocations>(temp_->path());
        hsm_ = std::make_unique<cv5test::SoftHsm>(temp_->path() / "hsm");
        ASSERT_TRUE(hsm_->initToken(kTokenLabel)) << hsm_->lastOutput();
        ASSERT_TRUE(
            cv5test::SoftHsm::chooseModules(cv5test::SoftHsm::bridgePath(), cv5test::SoftHsm::kModule));
    }
    void TearDown() override {
        loader_.unload();
        hsm_.reset();
        locations_.reset();
        temp_.reset();
    }

    // Loads what the registry names, as both programs do.
    void load() { ASSERT_TRUE(loader_.load(cv5::pkcs11::chosenModuleName())) << loader_.error().text(); }
    CK_FUNCTION_LIST* f() const { return loader_.functions(); }
    CV5_AUX_FUNCTION_LIST* aux() const { return loader_.auxTable(); }

    // Aux entry 3 without blocking, until an event matches or the time is up.
    bool waitForEvent(const std::function<bool(CK_SLOT_ID, std::uint32_t, std::uint32_t)>& match,
                      std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            CK_SLOT_ID slot = 0;
            std::uint32_t code = 0, param = 0;
            const CK_RV rv = aux()->waitForTokenEvent(CKF_DONT_BLOCK, &slot, &code, &param, nullptr);
            if (rv == CKR_OK && match(slot, code, param))
                return true;
            if (rv == CKR_NO_EVENT)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::unique_ptr<cv5test::TempDir> temp_;
    std::unique_ptr<cv5test::ScopedLocations> locations_;
    std::unique_ptr<cv5test::SoftHsm> hsm_;
    cv5::pkcs11::ModuleLoader loader_;
};

} // namespace bridgetest
