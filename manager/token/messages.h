// Texts of the PIN operations: language key and English default.
#pragma once

#include "ui/message_text.h"

namespace cv5::manager {

using cv5::ui::MessageText;
using ui::MessageText;

// showInfo, showError and showChoice take one of these whole and forward its key and text to the
// language lookup.
inline constexpr MessageText kUserPinBlocked{
    5023, u"Your User PIN has been blocked! Please contact Technical Support."};
// The \r\n puts the warning on a line of its own; while the user-PIN mark is 1 the dialog shows
// the key-5039 warning instead.
inline constexpr MessageText kUserPinLastTry{5034, u"Invalid User PIN! Please check your input and try "
                                                   u"again.\r\nWARNING: This is your last chance! Token will "
                                                   u"be blocked if invalid User PIN enter!"};
inline constexpr MessageText kUserPinInvalid{5035,
                                             u"Invalid User PIN!Please check your input and try again."};
inline constexpr MessageText kSoPinBlocked{8016,
                                           u"Your SO PIN has been blocked! Please contact token vendor!"};
inline constexpr MessageText kSoPinInvalid{8017, u"Invalid SO PIN! Please check your input and try again!"};
// Unblock User PIN and Change SO PIN pages.
inline constexpr MessageText kSoPinLastTry{8034, u"Invalid SO PIN! Please check your input and try "
                                                 u"again.\r\nWARNING: This is your last chance! Token will "
                                                 u"be blocked if invalid SO PIN enter!"};
// Initialize Token page.
inline constexpr MessageText kSoPinLastTryInit{
    8034,
    u"Invalid SO PIN! Please check your input and try again.\r\nWARNING: This is your last chance! CV5 Token "
    u"will be blocked if invalid SO PIN enter!"};
// The two SO-PIN last-try texts above share key 8034, so one translation serves both pages; only
// their English defaults differ.
inline constexpr MessageText kUserPinMismatch{
    5036, u"New and Confirm New User PIN do not Match. Please check your input and try again!"};
inline constexpr MessageText kSoPinMismatch{
    8036, u"New and Confirm New SO PIN do not Match. Please check your input and try again!"};
inline constexpr MessageText kInvalidKeyboardInput{
    9106, u"Invalid keyboard input! Only english character is allow."};
// Change User PIN page.
inline constexpr MessageText kEstablishSessionFailed{5038, u"Establish session failed"};
// Login dialog.
inline constexpr MessageText kTokenRemoved{5038, u"Token has been removed"};
// kEstablishSessionFailed and kTokenRemoved above both use key 5038. Results pair keys by
// operation: 1522/1523 change user PIN, 1622/1623 change SO PIN, 1722/1723 unblock.
inline constexpr MessageText kUserPinSaved{1522, u"User PIN has been saved! "};
inline constexpr MessageText kChangeUserPinFailed{1523, u"Change user PIN failed"};
inline constexpr MessageText kSoPinChanged{1622, u"Changed SO PIN sucessfully!"};
inline constexpr MessageText kChangeSoPinFailed{1623, u"Change SO PIN failed"};
inline constexpr MessageText kUserPinUnblocked{1722, u"Unblock User PIN successfully"};
// kUnblockSessionFailed below reuses key 1723 with a session-failure default.
inline constexpr MessageText kUnblockUserPinFailed{1723, u"Unblock User PIN failed"};
// Unblock User PIN page.
inline constexpr MessageText kUnblockSessionFailed{1723, u"Establish session failed"};
// The warning after these repeats the fallback text message_dlg.cpp keeps for key 5039.
inline constexpr MessageText kTokenInitFailed{1409, u"Token initialization failed!"};
inline constexpr MessageText kTokenInitialized{1410, u"Initialize token successfully."};
// Shown by the message dialog in place of the given text when the last-chance mark is 1.
inline constexpr MessageText kLastChanceWarning{
    5039,
    u"\nWARNING: This is your last chance. Corvalin CV5 will be blocked if invalid User PIN is entered."};

} // namespace cv5::manager
