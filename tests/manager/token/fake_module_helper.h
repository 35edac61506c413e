// Binding the fake token modules from the tests.
#pragma once

#include <string>

#include "fakes/fake_control.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "platform/library.h"

using namespace cv5::manager;

// Holds a reference of its own on a fake module, so its counters outlive the manager's unbind().
class FakeModuleRef {
public:
    explicit FakeModuleRef(const std::string& path)
        : library_(cv5::platform::LibraryHandle::load(path)), path_(path) {}
    FakeControl* control() const {
        auto fn = reinterpret_cast<FakeControlFn>(library_.symbol("fake_control"));
        return fn ? fn() : nullptr;
    }
    // Points the manager at this module and binds it.
    bool bind() const {
        CTokenModule::setModuleNameForTesting(path_);
        return CTokenModule::instance().bind();
    }

private:
    cv5::platform::LibraryHandle library_;
    std::string path_;
};

// Puts the process-wide token layer back to its start state.
inline void resetTokenLayer() {
    CSlotManager::instance().clear();
    CTokenModule::instance().unbind();
    CTokenModule::setModuleNameForTesting("");
    resetTokenStateForTesting();
}
