// Texts of the certificate page and the export dialog: language key and English default.
#pragma once

#include "manager/token/messages.h"
#include "ui/message_text.h"

namespace cv5::manager {

using ui::MessageText;

inline constexpr MessageText kCertPageTitle{3500, u"Certificate Manager"};
inline constexpr MessageText kCertView{3501, u"View"};
inline constexpr MessageText kCertDelete{3502, u"Delete"};
inline constexpr MessageText kCertLogout{3503, u"Logout"};
inline constexpr MessageText kCertImport{3507, u"Import"};
inline constexpr MessageText kCertExport{3508, u"Export"};
inline constexpr MessageText kLeafCertificate{3509, u"Certificate"};
inline constexpr MessageText kLeafPublicKey{3510, u"PublicKey"};
inline constexpr MessageText kLeafPrivateKey{3511, u"Private Key"};
inline constexpr MessageText kUsageBoth{3512, u"Signature and Key Exchange usage"};
inline constexpr MessageText kUsageSignature{3513, u"Signature(for signature and verification only)"};
inline constexpr MessageText kUsageExchange{3514, u"Key Exchange(for encryption and decryption)"};
inline constexpr MessageText kLeafData{3515, u"Data"};
// Not looked up: the usage node's text until a public key names the usage.
inline constexpr char16_t kUsageUnknown[] = u"Signing & Encryption";

inline constexpr MessageText kDeleteConfirm{9001, u"Are you sure to delete"};
inline constexpr MessageText kDeleteFailed{9002, u"Delete Object Failed."};
inline constexpr MessageText kDeleteDone{9003, u"Delete Object sucessfully."};
inline constexpr MessageText kDeleteNothingSelected{9004, u"Please select an Object before perform deletion"};
// Fixed texts of the plain message box of a failed leaf deletion.
inline constexpr char16_t kDeleteLeafFailedText[] = u"Delete Failed";
inline constexpr char16_t kDeleteLeafFailedCaption[] = u"Error";

inline constexpr MessageText kExportDone{9100, u"Export Certificate successfully."};
inline constexpr MessageText kExportEnterPath{9101, u"Please enter path of certificate export."};
inline constexpr MessageText kExportPrompt{9101, u"Please enter path of certificate export"};
inline constexpr MessageText kExportNoDirectory{9102, u"Directory doest not exist!"};
inline constexpr MessageText kExportNoFileName{9103, u"Please enter a file name"};
// Our own: the file could not be created or written.
inline constexpr MessageText kExportWriteFailed{9104, u"The certificate could not be written to this file."};
inline constexpr MessageText kButtonOk{1620, u"OK"};
inline constexpr MessageText kButtonCancel{1621, u"Cancel"};

} // namespace cv5::manager
