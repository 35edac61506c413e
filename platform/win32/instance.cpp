#include "platform/instance.h"

#include "platform/win32/text.h"

#include <deque>
#include <mutex>
#include <vector>
#include <windows.h>

// The single-instance mutex is a named kernel mutex; messages are registered window messages posted
// to hidden top-level windows, one per receiver, titled with the message name. An HWND and a kernel
// handle both fit in 32 bits, so each lives in the header's descriptor member. A receiver is read on
// the thread that made it (its window's messages queue there); the sender of a window message is not
// known, so senderPid is 0.

namespace cv5::platform {
namespace {

constexpr wchar_t kReceiverClass[] = L"Cv5InstanceReceiver";

// '\' separates kernel namespaces: escaped (with '%' itself) so that every name stays one object name.
std::optional<std::wstring> objectName(std::string_view name) {
    auto w = win32::wide(name);
    if (!w)
        return std::nullopt;
    std::wstring out;
    for (wchar_t c : *w) {
        if (c == L'\\')
            out += L"%5C";
        else if (c == L'%')
            out += L"%25";
        else
            out += c;
    }
    return out;
}

struct ReceiverState {
    UINT id = 0;
    std::deque<InstanceMessage> queue;
};

LRESULT CALLBACK receiverProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* state = reinterpret_cast<ReceiverState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (state && msg == state->id) {
        state->queue.push_back(InstanceMessage{state->id, static_cast<std::uint64_t>(wParam),
                                               static_cast<std::int64_t>(lParam), 0});
        return 0;
    }
    if (msg == WM_CLOSE) // an orderly termination asks the program, not its receiver
        return 0;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

bool registerReceiverClass() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = receiverProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kReceiverClass;
        ok = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    });
    return ok;
}

HWND toWindow(int fd) {
    return static_cast<HWND>(LongToHandle(fd));
}

} // namespace

NamedMutex::NamedMutex(std::string_view name) {
    auto wname = objectName(name);
    if (!wname || wname->empty()) {
        error_ = ERROR_INVALID_NAME;
        failure_ = "not a usable mutex name: \"" + std::string(name) + "\"";
        return;
    }
    HANDLE h = CreateMutexW(nullptr, FALSE, wname->c_str());
    if (!h) {
        error_ = static_cast<int>(GetLastError());
        // A different kind of object holds the name: someone is there.
        alreadyExisted_ = error_ == ERROR_ACCESS_DENIED || error_ == ERROR_INVALID_HANDLE;
        if (!alreadyExisted_)
            failure_ = "cannot create the mutex \"" + std::string(name) + "\": " + win32::errorText(error_);
        return;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        alreadyExisted_ = true;
        return;
    }
    fd_ = HandleToLong(h);
}

NamedMutex::~NamedMutex() {
    if (fd_ >= 0)
        CloseHandle(LongToHandle(fd_));
}

std::uint32_t registerMessage(std::string_view name) {
    auto wname = win32::wide(name);
    if (name.empty() || !wname)
        return 0;
    return RegisterWindowMessageW(wname->c_str());
}

namespace {

struct Matching {
    std::wstring title;
    std::vector<HWND> windows;
};

// InternalGetWindowText reads the title the system keeps and never waits on a hung owner.
BOOL CALLBACK collectReceiver(HWND w, LPARAM param) {
    auto* m = reinterpret_cast<Matching*>(param);
    wchar_t cls[64];
    if (GetClassNameW(w, cls, 64) == 0 || lstrcmpW(cls, kReceiverClass) != 0)
        return TRUE;
    // Message names are case-blind, as their registration is.
    std::wstring title(m->title.size() + 2, L'\0');
    if (InternalGetWindowText(w, title.data(), static_cast<int>(title.size())) >= 0 &&
        lstrcmpiW(title.c_str(), m->title.c_str()) == 0)
        m->windows.push_back(w);
    return TRUE;
}

} // namespace

int broadcastMessage(std::string_view name, std::uint64_t wParam, std::int64_t lParam) {
    const UINT id = registerMessage(name);
    auto wname = win32::wide(name);
    if (!id || !wname)
        return -1;
    // One snapshot, then the posts: walking window by window ends early when a receiver that already
    // got its message closes before the next step.
    Matching m{*wname, {}};
    EnumWindows(collectReceiver, reinterpret_cast<LPARAM>(&m));
    int reached = 0;
    for (HWND w : m.windows)
        if (PostMessageW(w, id, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)))
            ++reached;
    return reached;
}

InstanceReceiver::InstanceReceiver(std::string_view name) : id_(registerMessage(name)) {
    auto wname = win32::wide(name);
    if (!id_ || !wname) {
        failure_ = "not a usable message name: \"" + std::string(name) + "\"";
        return;
    }
    if (!registerReceiverClass()) {
        failure_ = "cannot register the receiver window class: " + win32::errorText(GetLastError());
        return;
    }
    // Top-level (message-only windows see no broadcasts) and never shown.
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kReceiverClass, wname->c_str(), WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!hwnd) {
        failure_ = "cannot create the receiver window for \"" + std::string(name) +
                   "\": " + win32::errorText(GetLastError());
        return;
    }
    if (HandleToLong(hwnd) < 0) { // never seen: window handles are small numbers
        DestroyWindow(hwnd);
        failure_ = "the receiver window's handle does not fit";
        return;
    }
    auto* state = new ReceiverState{id_, {}};
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    fd_ = HandleToLong(hwnd);
}

InstanceReceiver::~InstanceReceiver() {
    if (fd_ < 0)
        return;
    HWND hwnd = toWindow(fd_);
    auto* state = reinterpret_cast<ReceiverState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
    delete state;
}

bool InstanceReceiver::readMessage(InstanceMessage& out) {
    if (fd_ < 0)
        return false;
    HWND hwnd = toWindow(fd_);
    auto* state = reinterpret_cast<ReceiverState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    MSG msg;
    while (state->queue.empty() && PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    if (state->queue.empty())
        return false;
    out = state->queue.front();
    state->queue.pop_front();
    return true;
}

bool InstanceReceiver::waitMessage(InstanceMessage& out, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (readMessage(out))
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fd_ < 0 || left.count() <= 0)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
    }
}

} // namespace cv5::platform
