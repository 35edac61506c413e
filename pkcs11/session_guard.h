// Closes a PKCS#11 session on every path unless the owner keeps it.
#pragma once

#include <utility>

#include "pkcs11/pkcs11.h"

namespace cv5::pkcs11 {

class SessionGuard {
public:
    SessionGuard() = default;
    SessionGuard(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session)
        : functions_(functions), session_(session) {}
    ~SessionGuard() { reset(); }
    SessionGuard(SessionGuard&& other) noexcept
        : functions_(other.functions_), session_(std::exchange(other.session_, CK_INVALID_HANDLE)) {}
    SessionGuard& operator=(SessionGuard&& other) noexcept {
        if (this != &other) {
            reset();
            functions_ = other.functions_;
            session_ = std::exchange(other.session_, CK_INVALID_HANDLE);
        }
        return *this;
    }
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

    // Opens a read/write serial session on the slot; the guard is empty when that fails.
    static std::pair<CK_RV, SessionGuard> open(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot) {
        if (!functions)
            return {CKR_GENERAL_ERROR, SessionGuard()};
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        CK_RV rv =
            functions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        if (rv != CKR_OK)
            return {rv, SessionGuard()};
        return {CKR_OK, SessionGuard(functions, session)};
    }

    CK_SESSION_HANDLE get() const { return session_; }
    explicit operator bool() const { return session_ != CK_INVALID_HANDLE; }
    // Keeps the session open; the caller owns it from now on.
    CK_SESSION_HANDLE release() { return std::exchange(session_, CK_INVALID_HANDLE); }
    void reset() {
        if (functions_ && session_ != CK_INVALID_HANDLE)
            functions_->C_CloseSession(session_);
        session_ = CK_INVALID_HANDLE;
    }

private:
    CK_FUNCTION_LIST* functions_ = nullptr;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

} // namespace cv5::pkcs11
