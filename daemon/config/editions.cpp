/*
 * Defines the two constant Edition objects, whose fields carry every difference between the
 * editions, and builds an edition's single-instance names from its identifier. Texts that are
 * identical in both editions are defined once in the anonymous namespace and referenced by both
 * objects. Each name method joins instanceIdentifier with a fixed suffix or prefix, so editions
 * with different identifiers never share a mutex, a registered message or a balloon window class.
 */
#include "daemon/config/editions.h"

namespace cv5::daemon {

namespace {
// Both suffixes are shared by the editions, so only the identifier tells their names apart; an
// identifier "X" gives the mutex "X_certmoor_single_instance" and the message
// "X_certmoor_single_instance_msgid".
constexpr std::string_view kMutexSuffix = "_certmoor_single_instance";
constexpr std::string_view kMessageSuffix = "_certmoor_single_instance_msgid";

// Texts whose id and built-in English are the same in both editions, referenced by both pinTexts
// tables.
constexpr LocalText kMismatch{5000, u"The new and confirm password do not match, please try again."};
constexpr LocalText kRemoved{5001, u"The token has been removed."};
constexpr LocalText kCaption137{137, u"Change User PIN"};
} // namespace

// Current edition: wide characters, and no "LanguageId" registry value, so the language id comes
// from the user's locale. Language file names use four-digit ids, so 9 becomes "_0009" and 1031
// stays "_1031". PIN limits are always the fixed 8 to 12, because limitsFromTokenInfo is false.
// Any failed change asks the module for the tries left. After a failed start the instance message
// is broadcast with wParam 1.
constexpr Edition kEditionVoruv{
    .programName = "CV5_voruv",
    .wideCharacters = true,
    .instanceIdentifier = "{0DA2708E-5114-41b5-80D8-719B76E078FB}",
    .registryKey = "SOFTWARE\\Quillant\\Corvalin CV5",
    .readsLanguageIdValue = false,
    .langPrefix = u"lang/cv5voruv",
    .langIdFormat = LangIdFormat::FourDigits,
    .captionFormat = {11003, u"Certificate Register - %s"},
    .pinNotChanged =
        {10021, u"The user PIN has not been changed after initialized. Would you like to change it now?"},
    .mainDialogStatic = u"Ambrel: Certificates Register",
    .pinDialog =
        {
            .widthDu = 182,
            .heightDu = 131,
            .fontFace = u"Tahoma",
            .fontPoints = 8,
            .oldLabelId = 1014,
            .oldLabel = u"Old User PIN:",
            .oldEditId = 1015,
            .newLabelId = 1016,
            .newLabel = u"New PIN(8 to 12 characters):",
            .newEditId = 1017,
            .confirmLabelId = 1018,
            .confirmLabel = u"Confirm User PIN:",
            .confirmEditId = 1019,
            .limits = {1016, u"New USBKey PIN(%d to %d characters):"},
            .limitsFromTokenInfo = false,
            .minPinLength = 8,
            .maxPinLength = 12,
        },
    .pinTexts =
        {
            .caption = kCaption137,
            .messageCaption = kCaption137,
            .mismatch = kMismatch,
            .removed = kRemoved,
            .blocked = {5004, u"This token has been blocked! Contact your administrator to unblock it."},
            .failed = {5005, u"Change USBKey PIN failed!"},
            .failedSuffix = {0, u""},
            .success = {5006, u"Change USBKey PIN successfully!"},
            .triesLeft = {5008, u"Invalid Password!\r\nTry again? You now have %d Chances"},
            .lastTry = {5009,
                        u"Incorrect USBKey PIN.\r\nNow it's the last chance to try.\r\nIf the PIN is still "
                        u"incorrect, the token will be locked"},
            .rule = PinFailureRule::TriesFromAux,
        },
    .startsManagerAfterPinDialog = true,
    .failedStartEnd = FailedStartEnd::BroadcastQuit,
    .windowWatcherBeforeVistaOnly = false,
    .autoPlayRule = true,
};

// The earlier edition's dialog 137 names only its edits; its two plain labels carry the usual id of an
// unnamed static (-1), and the new-PIN label carries 1029, the id of the limits text it shows. Its
// fixed limits (when the token information cannot be read) are those of the current edition.
constexpr Edition kEditionCertmoor{
    .programName = "certmoor",
    .wideCharacters = false,
    .instanceIdentifier = "268ABFC2-1CED-41CE-9F8A-1B40045D8935",
    .registryKey = "Software\\Quillant\\Corvalin CV5",
    .readsLanguageIdValue = true,
    .langPrefix = u"lang/cv5voruv",
    .langIdFormat = LangIdFormat::Plain,
    .captionFormat = {11003, u"Ambrel Certificate Register - %s"},
    .pinNotChanged =
        {10021, u"Your Corvalin CV5 User PIN has not been changed after initialization, please change it!?"},
    .mainDialogStatic = u"CV5: Certificates Register",
    .pinDialog =
        {
            .widthDu = 175,
            .heightDu = 124,
            .fontFace = u"MS Sans Serif",
            .fontPoints = 8,
            .oldLabelId = -1,
            .oldLabel = u"Old User PIN:",
            .oldEditId = 1025,
            .newLabelId = 1029,
            .newLabel = u"New User PIN:",
            .newEditId = 1026,
            .confirmLabelId = -1,
            .confirmLabel = u"Confirm User PIN:",
            .confirmEditId = 1027,
            .limits = {1029, u"New PIN(%d to %d characters):"},
            .limitsFromTokenInfo = true,
            .minPinLength = 8,
            .maxPinLength = 12,
        },
    .pinTexts =
        {
            .caption = kCaption137,
            .messageCaption = {1000, u"Error"},
            .mismatch = kMismatch,
            .removed = kRemoved,
            .blocked = {0, u"The token is blocked, please contact the administrator!"},
            .failed = {0, u"Change user PIN failed!"},
            .failedSuffix = {0, u" [0x%08X]"},
            .success = {0, u"Change user PIN successfully!"},
            .triesLeft = {5002, u"Wrong PIN, please try again."},
            .lastTry =
                {5003, u"Wrong PIN, please try again. \n\nWarning: It is the LAST PIN attempt! If the PIN is "
                       u"still wrong, the token will be blocked!"},
            .rule = PinFailureRule::PinIncorrectOnly,
        },
    .startsManagerAfterPinDialog = false,
    .failedStartEnd = FailedStartEnd::DestroyMainWindow,
    .windowWatcherBeforeVistaOnly = true,
    .autoPlayRule = false,
};

// Built on each call from the identifier and kMutexSuffix; nothing is cached.
std::string Edition::instanceMutexName() const {
    return std::string(instanceIdentifier) + std::string(kMutexSuffix);
}

// Differs from the mutex name only by the "_msgid" ending, so the mutex and the registered message
// of one edition never share a name.
std::string Edition::instanceMessageName() const {
    return std::string(instanceIdentifier) + std::string(kMessageSuffix);
}

// The prefix comes before the identifier here, while the other two names put a suffix after it.
std::string Edition::balloonClassName() const {
    return "BALLOON" + std::string(instanceIdentifier);
}

} // namespace cv5::daemon
