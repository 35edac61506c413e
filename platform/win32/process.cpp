#include "platform/process.h"

#include "platform/win32/text.h"

#include <algorithm>

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

// A Toolhelp snapshot of the processes. Windows has no user id per process: ProcessEntry::uid holds the
// process's session id, so that "the same user's processes" means the same logon session here. Image
// names are given without their ".exe", as programs name each other on every platform.

namespace cv5::platform {
namespace {

std::uint32_t sessionOf(DWORD pid) {
    DWORD session = 0;
    return ProcessIdToSessionId(pid, &session) ? session : 0xFFFFFFFFu;
}

std::string withoutExe(std::string name) {
    if (name.size() > 4 && sameImageName(std::string_view(name).substr(name.size() - 4), ".exe"))
        name.resize(name.size() - 4);
    return name;
}

struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

// Asks the process to end as a user closing its windows would.
void postCloseToWindows(DWORD pid) {
    EnumWindows(
        [](HWND hwnd, LPARAM target) -> BOOL {
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            if (owner == static_cast<DWORD>(target))
                PostMessageW(hwnd, WM_CLOSE, 0, 0);
            return TRUE;
        },
        static_cast<LPARAM>(pid));
}

} // namespace

std::vector<ProcessEntry> listProcesses() {
    std::vector<ProcessEntry> out;
    Handle snap;
    snap.h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap.h == INVALID_HANDLE_VALUE)
        return out;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap.h, &e); ok; ok = Process32NextW(snap.h, &e)) {
        if (e.th32ProcessID == 0) // the idle process is no program
            continue;
        ProcessEntry entry;
        entry.pid = static_cast<pid_t>(e.th32ProcessID);
        entry.parentPid = static_cast<pid_t>(e.th32ParentProcessID);
        entry.uid = sessionOf(e.th32ProcessID);
        entry.imageName = withoutExe(win32::narrow(e.szExeFile));
        out.push_back(std::move(entry));
    }
    std::sort(out.begin(), out.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
}

bool sameImageName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

pid_t selfPid() {
    return static_cast<pid_t>(GetCurrentProcessId());
}

TerminateResult terminateProcess(pid_t pid, std::chrono::milliseconds timeout, bool killAfterTimeout) {
    if (pid <= 0 || pid > 0xFFFFFFFF)
        return TerminateResult::NotFound;
    if (pid == selfPid())
        return TerminateResult::NotPermitted;
    const DWORD id = static_cast<DWORD>(pid);
    Handle process;
    process.h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!process.h)
        return GetLastError() == ERROR_ACCESS_DENIED ? TerminateResult::NotPermitted
                                                     : TerminateResult::NotFound;
    if (WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0)
        return TerminateResult::NotFound; // ended already, only its handle lingers
    if (sessionOf(id) != sessionOf(GetCurrentProcessId()))
        return TerminateResult::NotPermitted;
    postCloseToWindows(id);
    const auto ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
    if (WaitForSingleObject(process.h, ms) == WAIT_OBJECT_0)
        return TerminateResult::Ended;
    if (!killAfterTimeout)
        return TerminateResult::StillRunning;
    if (!TerminateProcess(process.h, 1))
        return GetLastError() == ERROR_ACCESS_DENIED ? TerminateResult::NotPermitted
                                                     : TerminateResult::Failed;
    return WaitForSingleObject(process.h, 30000) == WAIT_OBJECT_0 ? TerminateResult::Ended
                                                                  : TerminateResult::Failed;
}

} // namespace cv5::platform
