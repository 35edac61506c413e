/*
 * Turns a token event code and its parameter into a TokenEventAction value, supplies the built-in
 * English texts for the notice ids, and tests which module results mean the token has left.
 * Insertion, removal and object events only get a route. The busy, saving, key-generation and
 * initialisation rows go through notice, which fills in the busy change, the text id and the
 * unregister flag.
 */
#include "daemon/monitor/token_event.h"

#include "pkcs11/vendor.h"

namespace cv5::daemon {

namespace {

// Maps an object kind to the text id of its name. Unknown kinds give 0, which suppresses the
// saving notice.
int kindText(std::uint32_t kind) {
    switch (kind) {
    case CV5_OBJECT_KIND_CERTIFICATE:
        return 10004;
    case CV5_OBJECT_KIND_PUBLIC_KEY:
        return 10002;
    case CV5_OBJECT_KIND_PRIVATE_KEY:
        return 10003;
    default:
        return 0;
    }
}

TokenEventAction notice(BusyChange busy, int text, bool unregister = false) {
    TokenEventAction a;
    a.route = TokenEventRoute::Notice;
    a.busy = busy;
    a.noticeTextId = text;
    a.unregisterCertificates = unregister;
    // Rows that end the busy state show their text before the busy indication ends.
    a.noticeBeforeBusy = busy == BusyChange::Off;
    return a;
}

} // namespace

TokenEventAction tokenEventAction(std::uint32_t code, std::uint32_t param) {
    switch (code) {
    case CV5_EVENT_TOKEN_INSERTED:
        // Routes without a notice leave every other field at its default.
        return {TokenEventRoute::Insertion};
    case CV5_EVENT_TOKEN_REMOVED:
        return {TokenEventRoute::Removal};
    case CV5_EVENT_OBJECT_CREATED:
    case CV5_EVENT_OBJECT_DESTROYED:
    case CV5_EVENT_OBJECT_CHANGED:
        return {TokenEventRoute::ObjectEvent};
    case CV5_EVENT_BUSY_BEGIN:
        return notice(BusyChange::On, 0);
    case CV5_EVENT_BUSY_END:
        return notice(BusyChange::Off, 0);
    case CV5_EVENT_SAVING_OBJECT:
    case CV5_EVENT_OBJECT_SAVED:
    case CV5_EVENT_SAVING_FAILED: {
        // Example: CV5_EVENT_OBJECT_SAVED with the certificate kind gives busy Off, text 10006 and
        // kind 10004, so "%s is saved successfully!" is filled with "Certificate".
        const int kind = kindText(param);
        const int text = code == CV5_EVENT_SAVING_OBJECT  ? 10005
                         : code == CV5_EVENT_OBJECT_SAVED ? 10006
                                                          : 10007;
        TokenEventAction a =
            notice(code == CV5_EVENT_SAVING_OBJECT ? BusyChange::On : BusyChange::Off, kind ? text : 0);
        a.kindTextId = kind;
        // The saving rows change the busy state first, then show the notice.
        a.noticeBeforeBusy = false;
        return a;
    }
    case CV5_EVENT_KEYGEN_BEGIN:
        return notice(BusyChange::On, 10008);
    case CV5_EVENT_KEYGEN_DONE:
        return notice(BusyChange::Off, 10009);
    case CV5_EVENT_KEYGEN_FAILED:
        return notice(BusyChange::Off, 10010);
    case CV5_EVENT_LOWLEVEL_INIT_BEGIN:
        return notice(BusyChange::On, 10011);
    case CV5_EVENT_LOWLEVEL_INIT_DONE:
        // Only the ends of initialisation and low-level initialisation, whether done or failed,
        // unregister the slot's certificates.
        return notice(BusyChange::Off, 10012, true);
    case CV5_EVENT_LOWLEVEL_INIT_FAILED:
        return notice(BusyChange::Off, 10013, true);
    case CV5_EVENT_INIT_BEGIN:
        return notice(BusyChange::On, 10014);
    case CV5_EVENT_INIT_DONE:
        return notice(BusyChange::Off, 10015, true);
    case CV5_EVENT_INIT_FAILED:
        return notice(BusyChange::Off, 10016, true);
    default:
        return {TokenEventRoute::Ignored};
    }
}

// The texts behind the ids used above; any other id gives an empty string.
const char* tokenEventDefaultText(int textId) {
    switch (textId) {
    case 10000:
        return "USBKey is inserted!";
    case 10001:
        return "USBkey is removed!";
    case 10002:
        return "Public Key";
    case 10003:
        return "Private Key";
    case 10004:
        return "Certificate";
    case 10005:
        return "Saving %s, please wait...";
    case 10006:
        return "%s is saved successfully!";
    case 10007:
        return "Failed to save %s!";
    case 10008:
        return "Generating key pair, please wait...";
    case 10009:
        return "Generated key pair successfully!";
    case 10010:
        return "Failed to generated key pair!";
    case 10011:
        return "Low level initializing the USBKey, please wait...";
    case 10012:
        return "USBKey is Low level initialized successfully!";
    case 10013:
        return "Failed to low loevel initialize USBKey!";
    case 10014:
        return "initializing the USBKey, please wait...";
    case 10015:
        return "USBKey is initialized successfully!";
    case 10016:
        return "Failed to initialize USBKey!";
    default:
        return "";
    }
}

// Session and slot errors are included, because a pulled token invalidates its sessions and may
// take its slot id with it.
bool isTokenGone(CK_RV rv) {
    switch (rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_SLOT_ID_INVALID:
        return true;
    default:
        return false;
    }
}

} // namespace cv5::daemon
