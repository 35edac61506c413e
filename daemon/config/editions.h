#pragma once
// The two editions of the Certificate Register. Both programs are built from the same sources; each
// links one edition object (chosen once per program at build time) and every difference between them
// is read from it, never decided by the preprocessor.

#include <string>
#include <string_view>

namespace cv5::daemon {

// How the language file's id is written into its name.
enum class LangIdFormat {
    FourDigits, // "%04d": cv5voruv_0409 style, leading zeros
    Plain,      // "%d"
};

// How a failed module load or monitor start ends the daemon.
enum class FailedStartEnd {
    BroadcastQuit,     // broadcast the instance message with wParam 1
    DestroyMainWindow, // end its own main window after the message
};

// Which rule turns a failed PIN change into a message.
enum class PinFailureRule {
    TriesFromAux,     // any failure: ask the module for the tries left (5008 / 5009 / 5004)
    PinIncorrectOnly, // only CKR_PIN_INCORRECT shows the try texts (5002 / 5003)
};

// A text with its language-file id; id 0 marks a fixed text that no language file replaces.
struct LocalText {
    int id = 0;
    std::u16string_view text;
};

// Dialog resource 137, the change-PIN dialog.
struct PinDialogLayout {
    int widthDu = 0;
    int heightDu = 0;
    std::u16string_view fontFace;
    int fontPoints = 8;
    int oldLabelId = 0;
    std::u16string_view oldLabel;
    int oldEditId = 0;
    int newLabelId = 0; // this static shows the limits text
    std::u16string_view newLabel;
    int newEditId = 0;
    int confirmLabelId = 0;
    std::u16string_view confirmLabel;
    int confirmEditId = 0;
    LocalText limits; // formatted with the minimum and maximum PIN length
    // The limits come from the token information (ulMinPinLen/ulMaxPinLen); the fixed values stand
    // when it cannot be read, and always when this is false.
    bool limitsFromTokenInfo = false;
    int minPinLength = 8;
    int maxPinLength = 12;
};

// The change-PIN dialog's messages.
struct PinDialogTexts {
    LocalText caption;        // dialog caption
    LocalText messageCaption; // caption of its message boxes (id 0 with empty text: the dialog caption)
    LocalText mismatch;       // new and confirmation differ
    LocalText removed;        // CKR_DEVICE_REMOVED
    LocalText blocked;        // no tries left / CKR_PIN_LOCKED
    LocalText failed;         // other failures, formatted with the result code
    LocalText failedSuffix;   // appended to failed, formatted with the result code (empty: none)
    LocalText success;
    LocalText triesLeft; // formatted with the tries left
    LocalText lastTry;
    PinFailureRule rule = PinFailureRule::TriesFromAux;
};

struct Edition {
    std::string_view programName;
    bool wideCharacters = true;

    // Single instance: identifier + "_certmoor_single_instance" (mutex) and
    // identifier + "_certmoor_single_instance_msgid" (registered message); also the suffix of the
    // own balloon window's class name ("BALLOON" + identifier).
    std::string_view instanceIdentifier;

    // The product key below HKEY_LOCAL_MACHINE and whether "LanguageId" is read from it.
    std::string_view registryKey;
    bool readsLanguageIdValue = false;

    // Language files: directory + prefix + "_" + id + ".lng".
    std::u16string_view langPrefix;
    LangIdFormat langIdFormat = LangIdFormat::FourDigits;

    // Texts whose built-in English differs between the editions.
    LocalText captionFormat;              // 11003, formatted with the product name
    LocalText pinNotChanged;              // 10021, the Yes/No prompt
    std::u16string_view mainDialogStatic; // static text of the hidden dialog 102

    PinDialogLayout pinDialog;
    PinDialogTexts pinTexts;

    // Behaviour switches.
    bool startsManagerAfterPinDialog = true;
    FailedStartEnd failedStartEnd = FailedStartEnd::BroadcastQuit;
    bool windowWatcherBeforeVistaOnly = false;
    bool autoPlayRule = true;

    std::string instanceMutexName() const;
    std::string instanceMessageName() const;
    std::string balloonClassName() const;
};

// The current edition, program CV5_voruv.
extern const Edition kEditionVoruv;
// The earlier edition, program certmoor.
extern const Edition kEditionCertmoor;

// Held by whichever edition registers the token's certificates in this session: both editions keep the
// same "MY" entries, so a second edition that starts beside the first ends as a second instance would.
inline constexpr std::string_view kRegisterSessionMutexName = "Corvalin CV5 Certificate Register";

// The product name shown in captions and tips: the last component of the product key.
inline constexpr std::u16string_view kProductName = u"Corvalin CV5";

} // namespace cv5::daemon
