// Exit codes of cv5; scripts test them, so their numbers never change.
#pragma once

namespace cv5::cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,       // the token refused the operation, or another failure without a code of its own
    kExitUsage = 2,        // bad command line or input (unknown option, missing argument, PIN format)
    kExitNoModule = 3,     // the PKCS#11 module cannot be bound
    kExitNoToken = 4,      // no slot, no token in the slot, or the token was removed
    kExitWrongPin = 5,     // the PIN was refused (tries are left)
    kExitPinLocked = 6,    // the PIN is blocked
    kExitImportFailed = 7, // the file was not imported
    kExitExportFailed = 8, // the certificate was not exported or the request not written
    kExitNotFound = 9,     // no object with the given ID
    kExitAlreadyThere = 10 // the certificate is already on the token; nothing was written
};

// A short name of the code for the JSON output ("wrong-pin").
const char* exitCodeName(int code);

} // namespace cv5::cli
