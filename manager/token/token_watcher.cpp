#include "manager/token/token_watcher.h"

#include <QMetaType>

#include <chrono>
#include <cstring>

#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"

namespace cv5::manager {
CTokenWatcher::CTokenWatcher(QObject* parent) : QObject(parent) {
    qRegisterMetaType<CK_SLOT_ID>("CK_SLOT_ID");
    // Runs on the thread this object lives in (the UI thread), before the main window's own slot, so the
    // record of a newly inserted token is current when the tree is rebuilt.
    connect(this, &CTokenWatcher::tokenInserted, this, &CTokenWatcher::refreshRecord, Qt::QueuedConnection);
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

void CTokenWatcher::run() {
    emit startPageRequested();
    for (;;) {
        bool pause = true;
        if (CK_FUNCTION_LIST* fl = CTokenModule::instance().functionList()) {
            CK_SLOT_ID slot = 0;
            // Anything but CKR_OK means nothing happened.
            if (fl->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK)
                handleEvent(fl, slot, pause);
        }
        std::unique_lock lock(mutex_);
        if (pause)
            wake_.wait_for(lock, std::chrono::milliseconds(kPollIntervalMs), [this] { return stop_; });
        if (stop_)
            break;
    }
    running_ = false;
}

void CTokenWatcher::handleEvent(CK_FUNCTION_LIST* fl, CK_SLOT_ID slot, bool& pause) {
    const CK_SLOT_ID lastEvent = g_lastEventSlot.load();
    const bool removalApplies = lastEvent == slot || lastEvent == 0;
    CK_TOKEN_INFO tokenInfo;
    std::memset(&tokenInfo, 0, sizeof tokenInfo);

    if (slot == g_currentSlot.load()) {
        CK_SLOT_INFO slotInfo;
        std::memset(&slotInfo, 0, sizeof slotInfo);
        if (fl->C_GetSlotInfo(slot, &slotInfo) != CKR_OK) {
            pause = false;
            return;
        }
        const CK_RV rv = fl->C_GetTokenInfo(slot, &tokenInfo);
        if (rv == CKR_OK) {
            if (slotInfo.flags & CKF_TOKEN_PRESENT)
                insertion(slot);
            else
                removal(slot);
        } else if (rv == CKR_TOKEN_NOT_PRESENT && removalApplies) {
            removal(slot);
        }
        return;
    }

    const CK_RV rv = fl->C_GetTokenInfo(slot, &tokenInfo);
    if (rv == CKR_OK) {
        // Records are only added here, under the manager's lock, never changed.
        CSlotManager::instance().add(slot);
        insertion(slot);
    } else if (rv == CKR_TOKEN_NOT_PRESENT && removalApplies) {
        removal(slot);
    }
}

void CTokenWatcher::insertion(CK_SLOT_ID slot) {
    g_lastEventSlot = slot;
    g_currentSlot = slot;
    g_tokenSlot = slot;
    g_userLoggedIn = false;
    g_startPageShown = false;
    emit tokenInserted(slot);
}

void CTokenWatcher::removal(CK_SLOT_ID slot) {
    g_startPageShown = false;
    emit tokenRemoved(slot);
}

void CTokenWatcher::refreshRecord(CK_SLOT_ID slot) {
    if (CSlotRecord* record = CSlotManager::instance().find(slot)) {
        record->readSlotInfo();
        record->readTokenInfo();
    }
}

} // namespace cv5::manager
