#include "manager/token/token_watcher.h"

#include <QMetaType>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"

namespace cv5::manager {
CTokenWatcher::CTokenWatcher(QObject* parent) : QObject(parent) {
    qRegisterMetaType<CK_SLOT_ID>("CK_SLOT_ID");
}

CTokenWatcher::~CTokenWatcher() {
    stopAndWait();
}

bool CTokenWatcher::start() {
    if (running_.load())
        return false;
    if (thread_.joinable())
        thread_.join();
    if (!CTokenModule::instance().functionList())
        return false;
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void CTokenWatcher::requestStop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

void CTokenWatcher::stopAndWait() {
    requestStop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool CTokenWatcher::stopRequested() {
    std::lock_guard lock(mutex_);
    return stop_;
}

void CTokenWatcher::run() {
    emit startPageRequested();
    for (;;) {
        if (CK_FUNCTION_LIST* fl = CTokenModule::instance().functionList()) {
            // Everything pending is handled in one pass: a burst of events costs the window one rebuild
            // instead of one per pass for as long as the burst lasts. The bound keeps a stop request
            // prompt while a module reports without end.
            PassOutcome outcome;
            for (int n = 0; n < kMaxEventsPerPass && !stopRequested(); ++n) {
                CK_SLOT_ID slot = 0;
                // Anything but CKR_OK means nothing (more) happened.
                if (fl->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) != CKR_OK)
                    break;
                handleEvent(fl, slot, outcome);
            }
            report(outcome);
        }
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(kPollIntervalMs), [this] { return stop_; });
        if (stop_)
            break;
    }
    running_ = false;
}

void CTokenWatcher::handleEvent(CK_FUNCTION_LIST* fl, CK_SLOT_ID slot, PassOutcome& outcome) {
    const CK_SLOT_ID lastEvent = g_lastEventSlot.load();
    const bool removalApplies = lastEvent == slot || lastEvent == 0;
    CK_TOKEN_INFO tokenInfo;
    std::memset(&tokenInfo, 0, sizeof tokenInfo);

    if (slot == g_currentSlot.load()) {
        CK_SLOT_INFO slotInfo;
        std::memset(&slotInfo, 0, sizeof slotInfo);
        if (fl->C_GetSlotInfo(slot, &slotInfo) != CKR_OK)
            return;
        const CK_RV rv = fl->C_GetTokenInfo(slot, &tokenInfo);
        if (rv == CKR_OK) {
            if (slotInfo.flags & CKF_TOKEN_PRESENT)
                insertion(slot, outcome);
            else
                removal(slot, outcome);
        } else if (rv == CKR_TOKEN_NOT_PRESENT && removalApplies) {
            removal(slot, outcome);
        }
        return;
    }

    const CK_RV rv = fl->C_GetTokenInfo(slot, &tokenInfo);
    if (rv == CKR_OK) {
        // Records are only added here, under the manager's lock, never changed.
        CSlotManager::instance().add(slot);
        insertion(slot, outcome);
    } else if (rv == CKR_TOKEN_NOT_PRESENT && removalApplies) {
        removal(slot, outcome);
    }
}

void CTokenWatcher::insertion(CK_SLOT_ID slot, PassOutcome& outcome) {
    g_lastEventSlot = slot;
    g_currentSlot = slot;
    g_tokenSlot = slot;
    g_userLoggedIn = false;
    g_startPageShown = false;
    outcome.last = PassOutcome::Inserted;
    outcome.slot = slot;
    if (std::find(outcome.inserted.begin(), outcome.inserted.end(), slot) == outcome.inserted.end())
        outcome.inserted.push_back(slot);
}

void CTokenWatcher::removal(CK_SLOT_ID slot, PassOutcome& outcome) {
    g_startPageShown = false;
    outcome.last = PassOutcome::Removed;
    outcome.slot = slot;
}

void CTokenWatcher::report(const PassOutcome& outcome) {
    if (outcome.last == PassOutcome::Nothing)
        return;
    // The records of inserted tokens are read on the UI thread before the window rebuilds its tree (the
    // queued calls run in order).
    if (!outcome.inserted.empty())
        QMetaObject::invokeMethod(
            this,
            [this, inserted = outcome.inserted] {
                for (CK_SLOT_ID s : inserted)
                    refreshRecord(s);
            },
            Qt::QueuedConnection);
    // The window hears of the last event only: the state above already holds what the pass found.
    if (outcome.last == PassOutcome::Inserted)
        emit tokenInserted(outcome.slot);
    else
        emit tokenRemoved(outcome.slot);
}

void CTokenWatcher::refreshRecord(CK_SLOT_ID slot) {
    if (CSlotRecord* record = CSlotManager::instance().find(slot)) {
        record->readSlotInfo();
        record->readTokenInfo();
    }
}

} // namespace cv5::manager
