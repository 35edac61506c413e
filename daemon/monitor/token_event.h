// What a token event means for the daemon, as data: the UI decides nothing itself, it applies the
// action (busy indication, balloon text, unregistering the slot's certificates).
#pragma once

#include <cstdint>

#include "pkcs11/pkcs11.h"

namespace cv5::daemon {

// The window-message form of an event: wParam = (slot << 16) | (code & 0xFFFF), lParam = parameter.
// The slot keeps only its low 16 bits, as the message word does.
constexpr std::uint32_t packTokenEventWParam(CK_SLOT_ID slot, std::uint32_t code) {
    return (static_cast<std::uint32_t>(slot) << 16) | (code & 0xFFFFu);
}
constexpr CK_SLOT_ID tokenEventSlot(std::uint32_t wParam) {
    return wParam >> 16;
}
constexpr std::uint32_t tokenEventCode(std::uint32_t wParam) {
    return wParam & 0xFFFFu;
}

enum class TokenEventRoute {
    Insertion,   // 1: CTokenWatcher::handleInsertion, then the prompts
    Removal,     // 2: close the prompts, balloon 10001, CTokenWatcher::handleRemoval
    ObjectEvent, // 3-5: CEventWorker::post
    Notice,      // 0x100-0x10E: apply the action's busy change, notice and unregister
    Ignored,     // 0x102 and unknown codes
};

enum class BusyChange { None, On, Off };

struct TokenEventAction {
    TokenEventRoute route = TokenEventRoute::Ignored;
    BusyChange busy = BusyChange::None;
    // Language key of the balloon text (10005...10016), 0 for none. For 0x103-0x105 the text is a
    // format whose "%s" is the text of kindTextId.
    int noticeTextId = 0;
    // Language key of the object kind name (10002-10004), 0 for none.
    int kindTextId = 0;
    // Unregister the slot's certificates (CTokenWatcher::unregisterSlotCertificates); the entry stays.
    bool unregisterCertificates = false;
    // For the rows that end an operation the notice is shown before the busy indication ends.
    bool noticeBeforeBusy = false;
};

// The action for an event code and its parameter (the object kind for 0x103-0x105: 1 certificate,
// 2 public key, 3 private key; any other kind shows no notice but still changes the busy state).
TokenEventAction tokenEventAction(std::uint32_t code, std::uint32_t param);

// Built-in English text of the keys above (the language pack may replace them).
const char* tokenEventDefaultText(int textId);

// What the module answers, depending on the moment, once the token was pulled: each means "removed".
bool isTokenGone(CK_RV rv);

} // namespace cv5::daemon
