// A second process for the two-process tests: loads the module by name,
// reports on standard output, one line per fact.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "p11.h"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int pollSlot(CK_FUNCTION_LIST* f) {
    say("ready");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        CK_SLOT_ID slot = 0;
        if (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
            say("slot " + std::to_string(slot));
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 3;
}

int waitAux(CV5_AUX_FUNCTION_LIST* aux, int count) {
    say("ready");
    for (int i = 0; i < count; ++i) {
        CK_SLOT_ID slot = 0;
        uint32_t code = 0, param = 0;
        CK_RV rv = aux->waitForTokenEvent(0, &slot, &code, &param, nullptr);
        if (rv != CKR_OK) {
            say("error " + std::to_string(rv));
            return 1;
        }
        say("event " + std::to_string(slot) + " " + std::to_string(code) + " " + std::to_string(param));
    }
    return 0;
}

int createData(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, long count, const std::string& prefix) {
    CK_SESSION_HANDLE s = cv5test::openSession(f, slot);
    const char* pin = std::getenv("CV5_PEER_PIN");
    if (!s || !pin || cv5test::loginUser(f, s, pin) != CKR_OK) {
        say("error login");
        return 1;
    }
    say("ready");
    for (long i = 0; count < 0 || i < count; ++i) {
        std::string label = prefix + std::to_string(i);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, label.data(), label.size()}};
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = f->C_CreateObject(s, t, 4, &h);
        if (rv != CKR_OK) {
            say("error " + std::to_string(rv));
            return 1;
        }
        say("created " + std::to_string(h) + " " + label);
    }
    return 0;
}

int readLabel(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_OBJECT_HANDLE h) {
    CK_SESSION_HANDLE s = cv5test::openSession(f, slot);
    CK_RV rv = CKR_OK;
    auto v = cv5test::readAttr(f, s, h, CKA_LABEL, &rv);
    if (rv != CKR_OK) {
        say("error " + std::to_string(rv));
        return 1;
    }
    say("label " + std::string(v.begin(), v.end()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    cv5test::P11 p11("libcv5csp11.so"); // by name, as the programs load it
    if (!p11.ok() || p11.f->C_Initialize(nullptr) != CKR_OK) {
        say("error init " + p11.error);
        return 1;
    }
    const std::string cmd = argv[1];
    if (cmd == "poll-slot")
        return pollSlot(p11.f);
    if (cmd == "wait-aux" && argc == 3)
        return waitAux(p11.aux, std::atoi(argv[2]));
    if (cmd == "create-data" && argc == 5)
        return createData(p11.f, std::strtoul(argv[2], nullptr, 10), std::atol(argv[3]), argv[4]);
    if (cmd == "read-label" && argc == 4)
        return readLabel(p11.f, std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
    return 2;
}
