// Token state shared by the pages, the main window and the token watcher thread.
#pragma once

#include <atomic>

#include "pkcs11/pkcs11.h"

namespace cv5::manager {
// The slot that PIN, login and token-name operations act on.
extern std::atomic<CK_SLOT_ID> g_currentSlot;
// The slot whose token the certificate and token-name pages act on; set together with g_currentSlot.
extern std::atomic<CK_SLOT_ID> g_tokenSlot;
// The slot of the last insertion the watcher saw; 0 = none.
extern std::atomic<CK_SLOT_ID> g_lastEventSlot;
// False asks the main window to show its start page when it handles its next event.
extern std::atomic<bool> g_startPageShown;
// The user is logged in (set by the login dialog; cleared on insertion and after PIN changes).
extern std::atomic<bool> g_userLoggedIn;
// The session the login opened; objects are listed, created and destroyed in it. 0 = none.
extern std::atomic<CK_SESSION_HANDLE> g_loginSession;

// Puts every value above back to its start value (tests).
void resetTokenStateForTesting();

} // namespace cv5::manager
