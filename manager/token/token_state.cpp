/*
 * Defines the shared token state with its start values: slots and session 0, both flags false.
 * Each is atomic, so threads read and write it without a lock.
 */
#include "manager/token/token_state.h"

namespace cv5::manager {
std::atomic<CK_SLOT_ID> g_currentSlot{0};
std::atomic<CK_SLOT_ID> g_tokenSlot{0};
std::atomic<CK_SLOT_ID> g_lastEventSlot{0};
std::atomic<bool> g_startPageShown{false};
std::atomic<bool> g_userLoggedIn{false};
std::atomic<CK_SESSION_HANDLE> g_loginSession{0};

void resetTokenStateForTesting() {
    g_currentSlot = 0;
    g_tokenSlot = 0;
    g_lastEventSlot = 0;
    g_startPageShown = false;
    g_userLoggedIn = false;
    g_loginSession = 0;
}

} // namespace cv5::manager
