// The manager's token layer bound to a fresh virtual token per test.
#pragma once

#include <string>

#include "fake_module_helper.h"
#include "qt_wait.h"
#include "vtoken_fixture.h"

class MgrTokenVirtualFixture : public cv5test::VTokenFixture {
protected:
    void TearDown() override {
        resetTokenLayer();
        VTokenFixture::TearDown();
    }
    // Number of reader slots of the fresh state directory (before any token is created).
    void initSlots(unsigned count) {
        auto r = run({"init-dir", "--slots", std::to_string(count)});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    void bindAndEnumerate() {
        ASSERT_TRUE(CTokenModule::instance().bind());
        ASSERT_TRUE(CSlotManager::instance().enumerate());
    }
};
