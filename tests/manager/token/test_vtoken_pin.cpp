/*
 * Checks the PIN helpers and decideAfterFailedPinCheck against a virtual token in slot 1 that uses
 * the SO PIN 87654321 and the user PIN 12345678. After a failed PIN call, the verdict depends on
 * the token's tries record. The tests therefore interleave wrong logins with verdict checks, and
 * one makes the record unreadable. Other tests change the user PIN, reset it as SO, and
 * re-initialise the token with a non-ASCII label.
 */
#include <gtest/gtest.h>

#include <QString>

#include <cstring>

#include "manager/token/pin_decision.h"
#include "manager/token/pin_ops.h"
#include "pkcs11/session_guard.h"
#include "vtoken_helper.h"

using namespace cv5::manager;
using cv5::pkcs11::SessionGuard;
using cv5::platform::PinBuffer;

namespace {

// The PIN calls and the tries record against the virtual token, the way the pages use them.
class MgrTokenVirtualPin : public MgrTokenVirtualFixture {
protected:
    void SetUp() override {
        MgrTokenVirtualFixture::SetUp();
        initSlots(1);
        createToken("PIN", 1, "87654321", "12345678", "Pins");
        bindAndEnumerate();
        fl_ = CTokenModule::instance().functionList();
    }
    CK_RV login(CK_USER_TYPE type, const QString& pin) {
        // Opens a fresh session for every attempt. Because the login state is shared across an
        // application's sessions, it logs out first and ignores the result.
        auto [rv, session] = SessionGuard::open(fl_, g_currentSlot.load());
        if (rv != CKR_OK)
            return rv;
        fl_->C_Logout(session.get());
        // NarrowPin produces the byte form of the PIN, and the length is passed explicitly.
        PinBuffer bytes = NarrowPin(pin);
        return P11Login(fl_, session.get(), type, bytes.data(), bytes.length());
    }

    CK_FUNCTION_LIST* fl_ = nullptr;
};

TEST_F(MgrTokenVirtualPin, WrongUserPinsCountDownToTheLastChanceThenBlock) {
    uint8_t so = 0, user = 0;
    // Needs at least 2 user tries, so that Invalid or LastChance can appear before Blocked.
    ASSERT_TRUE(readPinTries(1, so, user));
    ASSERT_GE(user, 2);
    EXPECT_EQ(login(CKU_USER, "12345678"), CKR_OK);

    // With 3 tries, the first wrong PIN leaves 2 and gives Invalid, and the second leaves 1 and
    // gives LastChance. The wrong PIN after the loop then gives Blocked.
    for (int left = user - 1; left >= 1; --left) {
        const CK_RV rv = login(CKU_USER, "00000000");
        ASSERT_NE(rv, CKR_OK);
        const PinVerdict verdict = decideAfterFailedPinCheck(rv, 1, PinKind::User);
        if (left == 1)
            EXPECT_EQ(verdict, PinVerdict::LastChance);
        else
            EXPECT_EQ(verdict, PinVerdict::Invalid) << left << " tries left";
    }
    const CK_RV rv = login(CKU_USER, "00000000");
    EXPECT_EQ(decideAfterFailedPinCheck(rv, 1, PinKind::User), PinVerdict::Blocked);
    // Once the PIN is blocked, even the right PIN reports Blocked.
    EXPECT_EQ(decideAfterFailedPinCheck(login(CKU_USER, "12345678"), 1, PinKind::User), PinVerdict::Blocked);
}

TEST_F(MgrTokenVirtualPin, UnreadableTriesRecordShowsNothing) {
    const CK_RV rv = login(CKU_USER, "00000000");
    ASSERT_NE(rv, CKR_OK);
    // With the tries record unreadable through the call named aux2, the verdict is Nothing.
    setFault("aux2", CKR_DEVICE_ERROR, 1);
    EXPECT_EQ(decideAfterFailedPinCheck(rv, 1, PinKind::User), PinVerdict::Nothing);
}

TEST_F(MgrTokenVirtualPin, ChangeAndUnblockReachTheToken) {
    {
        auto [rv, session] = SessionGuard::open(fl_, 1);
        ASSERT_EQ(rv, CKR_OK);
        PinBuffer oldPin = NarrowPin("12345678");
        ASSERT_EQ(P11Login(fl_, session.get(), CKU_USER, oldPin.data(), oldPin.length()), CKR_OK);
        // The new PIN contains a non-ASCII character. The later login with the same QString
        // succeeds, so NarrowPin gives the same bytes both times.
        PinBuffer newPin = NarrowPin(QString::fromUtf8("n\xC3\xA9wpin99"));
        ASSERT_EQ(
            P11SetPin(fl_, session.get(), oldPin.data(), oldPin.length(), newPin.data(), newPin.length()),
            CKR_OK);
        fl_->C_Logout(session.get());
    }
    EXPECT_EQ(login(CKU_USER, QString::fromUtf8("n\xC3\xA9wpin99")), CKR_OK);
    EXPECT_EQ(login(CKU_USER, "12345678"), CKR_PIN_INCORRECT);

    {
        auto [rv, session] = SessionGuard::open(fl_, 1);
        ASSERT_EQ(rv, CKR_OK);
        PinBuffer soPin = NarrowPin("87654321");
        // The SO login followed by P11InitPin sets a new user PIN without knowing the old one.
        ASSERT_EQ(P11Login(fl_, session.get(), CKU_SO, soPin.data(), soPin.length()), CKR_OK);
        PinBuffer userPin = NarrowPin("abcdefgh");
        ASSERT_EQ(P11InitPin(fl_, session.get(), userPin.data(), userPin.length()), CKR_OK);
        fl_->C_Logout(session.get());
    }
    EXPECT_EQ(login(CKU_USER, "abcdefgh"), CKR_OK);
}

TEST_F(MgrTokenVirtualPin, InitTokenWritesTheLabelField) {
    // C_InitToken is refused while sessions are open on the slot, so all of them are closed first.
    fl_->C_CloseAllSessions(1);
    PinBuffer wrong = NarrowPin("00000000");
    const CK_RV failed = P11InitToken(fl_, 1, wrong.data(), wrong.length(), "Ignored");
    ASSERT_NE(failed, CKR_OK);
    EXPECT_EQ(decideAfterFailedPinCheck(failed, 1, PinKind::So), PinVerdict::Invalid);

    PinBuffer soPin = NarrowPin("87654321");
    // The label's non-ASCII character is given here as one byte.
    ASSERT_EQ(P11InitToken(fl_, 1, soPin.data(), soPin.length(), "Caf\xE9 token"), CKR_OK);
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(fl_->C_GetTokenInfo(1, &info), CKR_OK);
    const std::string field(reinterpret_cast<const char*>(info.label), sizeof info.label);
    // The field stores that character as two bytes, making 11 bytes, and pads the rest with 32 -
    // 11 = 21 spaces.
    EXPECT_EQ(field, "Caf\xC3\xA9 token" + std::string(32 - 11, ' '));
    char display[33];
    std::memcpy(display, info.label, 32);
    display[32] = '\0';
    // LabelToDisplay turns the padded field back into the one-byte form and drops the trailing
    // spaces.
    LabelToDisplay(display, 32);
    EXPECT_STREQ(display, "Caf\xE9 token");
}

} // namespace
