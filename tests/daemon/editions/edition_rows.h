// What each edition of the Certificate Register must do where the two differ: one row per edition,
// run through the same tests.
#pragma once

#include "daemon/config/editions.h"

#include <string>

namespace cv5test {

struct EditionRow {
    const cv5::daemon::Edition* edition;
    const char* program;
    // Single instance and the own balloon window.
    const char* mutexName;
    const char* messageName;
    const char* balloonClass;
    // Registry and language files.
    const char* registryKey;
    bool readsLanguageId;
    const char* langFile7; // the language file of id 7
    // Texts.
    const char16_t* caption;       // 11003, formatted
    const char16_t* pinNotChanged; // 10021
    const char16_t* mainStatic;    // the hidden dialog's static text
    // Window watcher: started on 2000, XP, Vista, 7; the AutoPlay rule.
    bool watcherOn2000, watcherOnXP, watcherOnVista, watcherOn7;
    bool autoPlay;
    // Change-PIN dialog: edit ids (old, new, confirmation), its font, the limits text when the token
    // says 6 to 10, and the messages of a wrong PIN with 3 tries left and of another failure (0x05).
    int oldEditId, newEditId, confirmEditId;
    const char* pinFont;
    const char* limitsText;
    const char* wrongPinText;
    const char* wrongPinCaption;
    const char* failureText;
    // After the change-PIN dialog the manager is started.
    bool managerAfterPinDialog;
    // A failed module load ends the daemon by the broadcast quit (else: its own window).
    bool failedLoadBroadcasts;
};

inline const EditionRow kEditionRows[] = {
    {
        .edition = &cv5::daemon::kEditionVoruv,
        .program = "CV5_voruv",
        .mutexName = "{0DA2708E-5114-41b5-80D8-719B76E078FB}_certmoor_single_instance",
        .messageName = "{0DA2708E-5114-41b5-80D8-719B76E078FB}_certmoor_single_instance_msgid",
        .balloonClass = "BALLOON{0DA2708E-5114-41b5-80D8-719B76E078FB}",
        .registryKey = "SOFTWARE\\Quillant\\Corvalin CV5",
        .readsLanguageId = false,
        .langFile7 = "cv5voruv_0007.lng",
        .caption = u"Certificate Register - Corvalin CV5",
        .pinNotChanged =
            u"The user PIN has not been changed after initialized. Would you like to change it now?",
        .mainStatic = u"Ambrel: Certificates Register",
        .watcherOn2000 = true,
        .watcherOnXP = true,
        .watcherOnVista = true,
        .watcherOn7 = true,
        .autoPlay = true,
        .oldEditId = 1015,
        .newEditId = 1017,
        .confirmEditId = 1019,
        .pinFont = "Tahoma",
        .limitsText = "New USBKey PIN(8 to 12 characters):",
        .wrongPinText = "Invalid Password!\r\nTry again? You now have 3 Chances",
        .wrongPinCaption = "Change User PIN",
        .failureText =
            "Invalid Password!\r\nTry again? You now have 3 Chances", // any failure asks for the tries
        .managerAfterPinDialog = true,
        .failedLoadBroadcasts = true,
    },
    {
        .edition = &cv5::daemon::kEditionCertmoor,
        .program = "certmoor",
        .mutexName = "268ABFC2-1CED-41CE-9F8A-1B40045D8935_certmoor_single_instance",
        .messageName = "268ABFC2-1CED-41CE-9F8A-1B40045D8935_certmoor_single_instance_msgid",
        .balloonClass = "BALLOON268ABFC2-1CED-41CE-9F8A-1B40045D8935",
        .registryKey = "Software\\Quillant\\Corvalin CV5",
        .readsLanguageId = true,
        .langFile7 = "cv5voruv_7.lng",
        .caption = u"Ambrel Certificate Register - Corvalin CV5",
        .pinNotChanged =
            u"Your Corvalin CV5 User PIN has not been changed after initialization, please change it!?",
        .mainStatic = u"CV5: Certificates Register",
        .watcherOn2000 = true,
        .watcherOnXP = true,
        .watcherOnVista = false,
        .watcherOn7 = false,
        .autoPlay = false,
        .oldEditId = 1025,
        .newEditId = 1026,
        .confirmEditId = 1027,
        .pinFont = "MS Sans Serif",
        .limitsText = "New PIN(6 to 10 characters):",
        .wrongPinText = "Wrong PIN, please try again.",
        .wrongPinCaption = "Error",
        .failureText = "Change user PIN failed! [0x00000005]",
        .managerAfterPinDialog = false,
        .failedLoadBroadcasts = false,
    },
};

inline std::string name(const EditionRow& row) {
    return row.program;
}

} // namespace cv5test
