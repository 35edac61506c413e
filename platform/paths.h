#pragma once
// Every location the programs use, each with a real default and relocatable by environment
// (tests and the demo point them at temporary folders):
//
//   CV5_ROOT         machine-wide root, default "/".
//                    HKEY_LOCAL_MACHINE registry file: $CV5_ROOT/etc/corvalin-cv5/HKLM.reg
//                    program-files folder (CSIDL_PROGRAM_FILES): $CV5_ROOT/opt
//   XDG_DATA_HOME    user data, default ~/.local/share; ours is $XDG_DATA_HOME/corvalin-cv5/
//                    certificate stores: $XDG_DATA_HOME/corvalin-cv5/certstores/<STORE>/
//   XDG_RUNTIME_DIR  runtime files (instance locks, message sockets): $XDG_RUNTIME_DIR/corvalin-cv5/
//                    When unset, /tmp/cv5-runtime-<uid> is used; it is created with mode 0700 and
//                    refused unless it is a real directory owned by the user with mode 0700.
//   CV5_VTOKEN_DIR   virtual token state, default $XDG_DATA_HOME/corvalin-cv5/vtoken
//
// Relative values of the XDG variables are ignored, as the XDG base directory rules require.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace cv5::platform {

std::filesystem::path machineRoot();
std::filesystem::path registryFile();
std::filesystem::path programFilesDir();
std::filesystem::path userDataDir();
// Empty when no usable runtime folder exists (the fallback failed its ownership/mode check).
std::filesystem::path runtimeDir();
std::filesystem::path certStoreDir(std::string_view storeName);
std::filesystem::path vtokenDir();

// Creates the folder and any missing parents with the given mode (existing ones are left as they are).
// True when the path is a directory afterwards.
bool ensureDir(const std::filesystem::path& dir, mode_t mode);

// True when dir is a real directory (not a symlink) owned by the effective user with no group/other rights.
bool isPrivateDir(const std::filesystem::path& dir);
// True when dir is a real directory owned by the effective user that only the user can write to.
bool isOwnedDir(const std::filesystem::path& dir);

// Turns any text into one safe file-name component: bytes outside [A-Za-z0-9._-] become %XX, so no
// name can reach outside its folder; very long names are shortened and made unique by a hash.
std::string safeFileName(std::string_view name);

} // namespace cv5::platform
