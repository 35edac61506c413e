#pragma once
// Gives a test its own registry or certificate stores on every backend: the stand-in's folders
// (TempEnv) on Linux. On Windows one root key of this process is redirected to a fresh key below
// HKEY_CURRENT_USER, so no test needs administrator rights or touches the user's own keys:
// HKEY_LOCAL_MACHINE for the registry tests, HKEY_CURRENT_USER (where the current user's system stores
// live) for the store tests. Never both: the system's cryptographic providers are found below
// HKEY_LOCAL_MACHINE.

#ifdef _WIN32
#include <string>
#include <windows.h>
#else
#include "temp_env.h"
#endif

namespace cv5::test {

#ifdef _WIN32
class IsolatedRoot {
public:
    explicit IsolatedRoot(HKEY root) : root_(root) {
        path_ = L"Software\\Cv5Tests\\" + std::to_wstring(GetCurrentProcessId());
        RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
        RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                        nullptr);
        RegOverridePredefKey(root_, key_);
    }
    ~IsolatedRoot() {
        RegOverridePredefKey(root_, nullptr);
        RegCloseKey(key_);
        RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    }
    IsolatedRoot(const IsolatedRoot&) = delete;
    IsolatedRoot& operator=(const IsolatedRoot&) = delete;

private:
    HKEY root_;
    HKEY key_ = nullptr;
    std::wstring path_;
};
struct IsolatedRegistry : IsolatedRoot {
    IsolatedRegistry() : IsolatedRoot(HKEY_LOCAL_MACHINE) {}
};
struct IsolatedStores : IsolatedRoot {
    IsolatedStores() : IsolatedRoot(HKEY_CURRENT_USER) {}
};
// Kernel objects and windows need no folder (their names are made unique by the tests).
struct IsolatedRuntime {};
#else
using IsolatedRegistry = TempEnv;
using IsolatedStores = TempEnv;
using IsolatedRuntime = TempEnv;
#endif

} // namespace cv5::test
