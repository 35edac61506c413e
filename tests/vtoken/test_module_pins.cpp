// PIN tries, locking, unblocking, initialisation and the aux label and tries entries.
#include <cstring>
#include <string>

#include "vtoken_test.h"

namespace cv5test {
namespace {

class ModulePins : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // The tool builds the token before load(), so the module finds it when it starts.
        // `--so-tries 3` limits the SO to three tries. The tests find the user limit to be six:
        // tries() returns {SO, user} and starts at (3, 6).
        auto r = run({"create", "--serial", "PIN-1", "--label", "Pins", "--slot", "1", "--so-tries", "3"},
                     {{"CV5TOKEN_SO_PIN", kSoPin}, {"CV5TOKEN_USER_PIN", kUserPin}});
        // A fatal failure in SetUp stops gtest from running the test body, and `r.output` shows
        // what the tool printed.
        ASSERT_EQ(r.exitCode, 0) << r.output;
        load();
        // This session is read-write; LoginStatesFollowTheStandard checks that it opens in
        // CKS_RW_PUBLIC_SESSION.
        s = openSession(f(), 1);
        ASSERT_NE(s, 0u);
    }
    // PKCS#11 takes non-const pointers, hence the const_cast. Lengths come from size(), so no
    // terminator is sent. With nobody logged in, the call checks and changes the user PIN. With
    // the SO logged in, it changes the SO PIN.
    CK_RV setPin(const std::string& oldPin, const std::string& newPin) {
        return f()->C_SetPIN(
            s, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(oldPin.data())), oldPin.size(),
            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(newPin.data())), newPin.size());
    }
    // The call acts on session `s`. It is refused unless the SO is logged in there, as SoUnblocks
    // checks.
    CK_RV initPin(const std::string& pin) {
        return f()->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                              pin.size());
    }
    // The token label is a 32-byte field padded with spaces, with no terminator. The field is
    // filled with blanks and the label is copied over its start, so `label` must be at most 32
    // bytes. C_InitToken takes the slot number, not a session.
    CK_RV initToken(const std::string& so, const std::string& label) {
        CK_UTF8CHAR field[32];
        std::memset(field, ' ', 32);
        std::memcpy(field, label.data(), label.size());
        return f()->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(so.data())), so.size(),
                                field);
    }
    // Zero is never a valid session handle, and SetUp asserts a nonzero one. Tests that close all
    // sessions must assign a new handle.
    CK_SESSION_HANDLE s = 0;
};

TEST_F(ModulePins, WrongUserPinCostsATryUntilTheTokenLocks) {
    // The starting tries are (3 SO, 6 user).
    EXPECT_EQ(tries(), std::make_pair(3, 6));
    // A right PIN restores the tries.
    EXPECT_EQ(login(s, CKU_USER, "wrongpin"), CKR_PIN_INCORRECT);
    // One wrong PIN leaves 5 of 6 tries and raises the count-low flag.
    EXPECT_EQ(tries().second, 5);
    EXPECT_TRUE(tokenInfo().flags & CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(tries().second, 6);
    EXPECT_EQ(f()->C_Logout(s), CKR_OK);

    // After each wrong PIN the test expects the tries left: 5 on the first pass, down to 1 on the
    // last, which sets the final-try flag.
    for (int left = 5; left >= 1; --left) {
        EXPECT_EQ(login(s, CKU_USER, "wrongpin"), CKR_PIN_INCORRECT);
        EXPECT_EQ(tries().second, left);
    }
    EXPECT_TRUE(tokenInfo().flags & CKF_USER_PIN_FINAL_TRY);
    // The sixth failure uses the last try. It returns CKR_PIN_LOCKED instead of CKR_PIN_INCORRECT,
    // and from then on even the right PIN is refused.
    EXPECT_EQ(login(s, CKU_USER, "wrongpin"), CKR_PIN_LOCKED);
    EXPECT_EQ(tries().second, 0);
    EXPECT_TRUE(tokenInfo().flags & CKF_USER_PIN_LOCKED);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_PIN_LOCKED);
}

TEST_F(ModulePins, SoUnblocksTheUserPinWhichMustThenBeChanged) {
    // The return values are ignored: six failures lock the user PIN, and only the lock matters
    // here.
    for (int i = 0; i < 6; ++i)
        login(s, CKU_USER, "wrongpin");
    ASSERT_TRUE(tokenInfo().flags & CKF_USER_PIN_LOCKED);

    EXPECT_EQ(initPin("newuser1"), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    // "short" has 5 bytes and "much-too-long-pin" has 17; both are outside the allowed length,
    // while the 8-byte "newuser1" passes.
    EXPECT_EQ(initPin("short"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(initPin("much-too-long-pin"), CKR_PIN_LEN_RANGE);
    ASSERT_EQ(initPin("newuser1"), CKR_OK);
    ASSERT_EQ(f()->C_Logout(s), CKR_OK);
    // Unblocking gives the user all six tries back and sets the to-be-changed flag.
    EXPECT_EQ(tries().second, 6);
    auto flags = tokenInfo().flags;
    EXPECT_FALSE(flags & CKF_USER_PIN_LOCKED);
    EXPECT_TRUE(flags & CKF_USER_PIN_TO_BE_CHANGED);

    ASSERT_EQ(login(s, CKU_USER, "newuser1"), CKR_OK);
    // A user-changed PIN clears the flag, and the old PIN stops working.
    EXPECT_EQ(setPin("newuser1", "newuser2"), CKR_OK);
    EXPECT_FALSE(tokenInfo().flags & CKF_USER_PIN_TO_BE_CHANGED);
    ASSERT_EQ(f()->C_Logout(s), CKR_OK);
    EXPECT_EQ(login(s, CKU_USER, "newuser1"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(s, CKU_USER, "newuser2"), CKR_OK);
}

TEST_F(ModulePins, SetPinChecksTheOldPinAndTheNewLength) {
    EXPECT_EQ(setPin("wrongpin", "newuser1"), CKR_PIN_INCORRECT);
    EXPECT_EQ(tries().second, 5);
    EXPECT_EQ(setPin(kUserPin, "1234567"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(setPin(kUserPin, "1234567890123"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(setPin(kUserPin, "newuser1"), CKR_OK);
    EXPECT_EQ(tries().second, 6);

    // Logged in as SO, C_SetPIN changes the SO PIN.
    ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(setPin(kSoPin, "newso-pin"), CKR_OK);
    ASSERT_EQ(f()->C_Logout(s), CKR_OK);
    EXPECT_EQ(login(s, CKU_SO, "newso-pin"), CKR_OK);
}

TEST_F(ModulePins, SoPinLocksAfterItsOwnTries) {
    // With three SO tries, two failures leave one try and set the SO final-try flag.
    EXPECT_EQ(login(s, CKU_SO, "wrong-so"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(s, CKU_SO, "wrong-so"), CKR_PIN_INCORRECT);
    EXPECT_EQ(tries().first, 1);
    EXPECT_TRUE(tokenInfo().flags & CKF_SO_PIN_FINAL_TRY);
    EXPECT_EQ(login(s, CKU_SO, "wrong-so"), CKR_PIN_LOCKED);
    EXPECT_EQ(login(s, CKU_SO, kSoPin), CKR_PIN_LOCKED);
    EXPECT_TRUE(tokenInfo().flags & CKF_SO_PIN_LOCKED);
    EXPECT_EQ(tries(), std::make_pair(0, 6)); // the user PIN is untouched
}

TEST_F(ModulePins, LoginStatesFollowTheStandard) {
    CK_SESSION_INFO info;
    ASSERT_EQ(f()->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    // A second login by the same user and a login by another user get different codes.
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(login(s, CKU_SO, kSoPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    // The login holds for every session of the process on that token.
    CK_SESSION_HANDLE ro = openSession(f(), 1, false);
    ASSERT_EQ(f()->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    ASSERT_EQ(f()->C_Logout(s), CKR_OK);
    EXPECT_EQ(f()->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
    // The SO cannot log in while a read-only session is open on the token, so `ro` is closed
    // first.
    EXPECT_EQ(login(s, CKU_SO, kSoPin), CKR_SESSION_READ_ONLY_EXISTS);
    ASSERT_EQ(f()->C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(f()->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_SO_FUNCTIONS);
    // Closing the last session logs out.
    ASSERT_EQ(f()->C_CloseAllSessions(1), CKR_OK);
    // CloseAllSessions invalidated `s`, so a new session replaces it.
    s = openSession(f(), 1);
    ASSERT_EQ(f()->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

TEST_F(ModulePins, InitTokenErasesObjectsKeepsTheSoPinAndLeavesNoUserPin) {
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE h;
    // This object lives on the token, so it shows that C_InitToken erases objects.
    ASSERT_EQ(f()->C_CreateObject(s, t, 2, &h), CKR_OK);

    // Initialisation is refused while any session is open on the token.
    EXPECT_EQ(initToken(kSoPin, "New label"), CKR_SESSION_EXISTS);
    ASSERT_EQ(f()->C_CloseAllSessions(1), CKR_OK);
    EXPECT_EQ(initToken("wrong-so", "New label"), CKR_PIN_INCORRECT);
    EXPECT_EQ(tries().first, 2);
    ASSERT_EQ(initToken(kSoPin, "New label"), CKR_OK);
    EXPECT_EQ(tries().first, 3);

    auto info = tokenInfo();
    // "New label" has 9 bytes, so 23 spaces pad it to 32.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "New label" + std::string(23, ' '));
    EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_FALSE(info.flags & (CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED));
    // Free memory equal to total memory means no object survived.
    EXPECT_EQ(info.ulFreePublicMemory, info.ulTotalPublicMemory);

    s = openSession(f(), 1);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_USER_PIN_NOT_INITIALIZED);
    ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    // As SO with an empty template, the search finds nothing, so the data object is gone.
    EXPECT_TRUE(findAll(f(), s, {}).empty());
    ASSERT_EQ(initPin("fresh-pin"), CKR_OK);
    ASSERT_EQ(f()->C_Logout(s), CKR_OK);
    EXPECT_EQ(login(s, CKU_USER, "fresh-pin"), CKR_OK);
}

TEST_F(ModulePins, AuxEntriesSetTheLabelAndReportTries) {
    // The first argument picks the slot, and only slot 1 holds a token. "Renamed" is 7 bytes and
    // is padded with 25 spaces.
    EXPECT_EQ(aux()->setTokenLabel(1, 1, nullptr, 0, "Renamed"), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tokenInfo().label), 32), "Renamed" + std::string(25, ' '));
    const std::string full(32, 'L');
    // Exactly 32 bytes fills the field. A 33rd byte or a null label returns CKR_ARGUMENTS_BAD.
    EXPECT_EQ(aux()->setTokenLabel(1, 1, nullptr, 0, full.c_str()), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tokenInfo().label), 32), full);
    EXPECT_EQ(aux()->setTokenLabel(1, 1, nullptr, 0, (full + "x").c_str()), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(aux()->setTokenLabel(1, 1, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(aux()->setTokenLabel(2, 1, nullptr, 0, "x"), CKR_TOKEN_NOT_PRESENT);

    // The daemon hands a 4-byte record: nothing beyond it is written.
    CK_BYTE record[5] = {0, 0, 0, 0, 0xEE};
    // The fifth byte is a sentinel: it must still read 0xEE afterwards. The named indexes pick the
    // SO and user bytes.
    ASSERT_EQ(aux()->getPinTries(1, record), CKR_OK);
    EXPECT_EQ(record[CV5_TRIES_SO_BYTE], 3);
    EXPECT_EQ(record[CV5_TRIES_USER_BYTE], 6);
    EXPECT_EQ(record[4], 0xEE);
    EXPECT_EQ(aux()->getPinTries(2, record), CKR_TOKEN_NOT_PRESENT);
}

} // namespace
} // namespace cv5test

namespace cv5test {
namespace {

using ModuleTokens = ModuleTest;

// The same serial is deleted and made again with other PINs and an object added by the tool. The
// old session handle must stop working, and a new session must start logged out.
TEST_F(ModuleTokens, ATokenMadeAgainUnderTheSameSerialKeepsNoSessionOrLoginOfTheOldOne) {
    createToken("SAME-1", 1);
    load();
    CK_SESSION_HANDLE old = openSession(f(), 1);
    ASSERT_EQ(login(old, CKU_USER, kUserPin), CKR_OK);

    const std::string newPin = "33334444";
    ASSERT_EQ(run({"delete", "--serial", "SAME-1"}).exitCode, 0);
    // The new token's PINs differ from the old defaults, so only `newPin` can log in afterwards.
    createToken("SAME-1", 1, "11112222", newPin);
    ASSERT_EQ(run({"add-object", "--serial", "SAME-1", "--class", "privkey", "--label", "theirs"}).exitCode,
              0);

    // The old session is gone, as on a token that was pulled and another put in.
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE privateData[] = {
        {CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE made = 0;
    EXPECT_EQ(f()->C_CreateObject(old, privateData, 3, &made), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f()->C_FindObjectsInit(old, nullptr, 0), CKR_SESSION_HANDLE_INVALID);

    // A new session starts logged out: the private object stays hidden and none can be made.
    CK_SESSION_HANDLE fresh = openSession(f(), 1);
    CK_SESSION_INFO info{};
    ASSERT_EQ(f()->C_GetSessionInfo(fresh, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_TRUE(findAll(f(), fresh, {}).empty());
    EXPECT_EQ(f()->C_CreateObject(fresh, privateData, 3, &made), CKR_USER_NOT_LOGGED_IN);
    // The dead session is not counted; only `fresh` remains.
    EXPECT_EQ(tokenInfo().ulSessionCount, 1u);
    EXPECT_EQ(login(fresh, CKU_USER, newPin), CKR_OK);
    // The one object found after login is the tool's private key "theirs"; both attempts to create
    // the data object failed.
    EXPECT_EQ(findAll(f(), fresh, {}).size(), 1u);
}

} // namespace
} // namespace cv5test
