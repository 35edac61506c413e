/*
 * Implements the cv5token command line. run takes the command word, and dispatch parses that
 * command's options from a per-command table, gathers secrets from the environment or stdin, opens
 * the store and calls one cmd function. Commands that change state do it inside Context::change, a
 * single store update in which a thrown Failure cancels the update without writing. Read-only
 * commands work on a snapshot from Context::state. UsageError and Failure travel up to run, which
 * turns them into exit codes 2 and 1.
 */
#include "vtoken/tool/commands.h"

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>

#include "pkcs11/vendor.h"
#include "vtoken/core/object_log.h"
#include "vtoken/core/pin.h"
#include "vtoken/core/store.h"
#include "vtoken/core/templates.h"
#include "vtoken/core/token_ops.h"
#include "vtoken/tool/args.h"
#include "vtoken/tool/import.h"

namespace cv5::vtoken::tool {

namespace {

constexpr const char* kHelp = R"(usage: cv5token <command> [options]

Commands:
  init-dir [--slots N]                      create the state directory (N reader slots, default 2)
  create --serial S [--label L] [--slot N] [--user-pin-initial] [--user-tries N]
         [--so-tries N] [--memory BYTES] [--max-rsa-bits BITS]
                                            create a token; --slot also inserts it
  insert --serial S --slot N                put a token into a reader slot
  remove (--slot N | --serial S)            take a token out of its slot
  delete --serial S                         delete a token and its objects
  list                                      slots, tokens, flags, tries, memory, faults
  objects --serial S [--values]             a token's objects and attributes
  set --serial S [--user-pin-from-env] [--so-pin-from-env] [--user-tries N] [--so-tries N]
      [--user-max-tries N] [--so-max-tries N] [--label L] [--memory BYTES] [--max-rsa-bits BITS]
      [--flag NAME=on|off]...               change PINs, tries and flags; NAME is one of
                                            user-pin-to-be-changed, user-pin-initialized,
                                            token-initialized, login-required
  import --serial S --file F [--label L]    put a certificate (DER/PEM) or a PKCS#12 file
                                            (password in CV5TOKEN_P12_PASSWORD) on a token
  add-object --serial S --class data|cert|pubkey|privkey|secret [--label L] [--id TEXT]
             [--container TEXT] [--attr 0xTYPE=HEX]... [--drop-attr 0xTYPE]...
                                            store an object exactly as given
  fault --function NAME --code 0xNN [--count N] [--after K]
  fault --clear                             the next N calls of NAME (C_Login, aux1, aux2,
                                            aux3...) in any process fail with the code and
                                            do nothing, after K calls that pass; --count 0
                                            removes the fault of NAME, --clear all faults
  event --slot N --code 0xNNN [--param P]   record a token event for every process

PINs never go on the command line: they come from CV5TOKEN_SO_PIN and
CV5TOKEN_USER_PIN, or with --pins-from-stdin from standard input as lines
so=PIN / user=PIN (also p12=PASSWORD for import).
The state directory is $CV5_VTOKEN_DIR, else $XDG_DATA_HOME/corvalin-cv5/vtoken,
else ~/.local/share/corvalin-cv5/vtoken.
Exit codes: 0 done, 1 the operation failed, 2 bad input.
)";

// The names the fault command accepts: every entry of the CV5_PKCS11_FUNCTIONS list macro turned
// into a string, plus four more. cmdFault compares against them by exact string.
const char* const kFunctionNames[] = {
#define CV5_NAME(name, params) #name,
    CV5_PKCS11_FUNCTIONS(CV5_NAME)
#undef CV5_NAME
        "E_GetAuxFunctionList",
    "aux1", "aux2", "aux3"};

// Uppercase hex with no padding, so 0x1A0 prints as "0x1A0" and 0 prints as "0x0".
std::string rvText(CK_RV rv) {
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << rv;
    return s.str();
}

// Secrets for this run: environment first, standard input lines override.
class Secrets {
public:
    // The environment is read first and stdin lines override it. A key may be the short name or
    // the environment variable's name. A trailing CR is stripped so CRLF input works, and blank
    // lines are skipped. Reading runs until end of input.
    explicit Secrets(bool fromStdin) {
        read("so", "CV5TOKEN_SO_PIN");
        read("user", "CV5TOKEN_USER_PIN");
        read("p12", "CV5TOKEN_P12_PASSWORD");
        if (!fromStdin)
            return;
        static const std::map<std::string, std::string> names = {{"so", "so"},
                                                                 {"user", "user"},
                                                                 {"p12", "p12"},
                                                                 {"CV5TOKEN_SO_PIN", "so"},
                                                                 {"CV5TOKEN_USER_PIN", "user"},
                                                                 {"CV5TOKEN_P12_PASSWORD", "p12"}};
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            auto eq = line.find('=');
            auto it = eq == std::string::npos ? names.end() : names.find(line.substr(0, eq));
            if (it == names.end())
                throw UsageError{"standard input: expected lines so=..., user=... or p12=..."};
            // Only the first '=' splits the line, so "user=12=34" stores the PIN "12=34".
            values_[it->second] = line.substr(eq + 1);
        }
    }
    // Returns a pointer into values_, which stays valid while this Secrets lives. It returns
    // nullptr when neither source set the name.
    const std::string* get(const std::string& name) const {
        auto it = values_.find(name);
        return it == values_.end() ? nullptr : &it->second;
    }

private:
    void read(const std::string& name, const char* env) {
        if (const char* v = std::getenv(env))
            values_[name] = v;
    }
    std::map<std::string, std::string> values_;
};

void checkPinInput(const std::string& pin, const std::string& which) {
    if (!pinLengthOk(pin.size()))
        throw UsageError{which + " PIN must have " + std::to_string(kMinPinLen) + " to " +
                         std::to_string(kMaxPinLen) + " characters"};
}

// Accepts 1 to 16 bytes, each within 0x20..0x7E, so a space is allowed but a tab or a non-ASCII
// byte is not.
std::string checkSerial(const std::string& serial) {
    if (serial.empty() || serial.size() > 16)
        throw UsageError{"--serial must have 1 to 16 characters"};
    for (char c : serial)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            throw UsageError{"--serial must be printable ASCII"};
    return serial;
}

// The limit counts bytes, so a UTF-8 label may hold fewer than 32 characters.
std::string checkLabel(const std::string& label) {
    if (label.size() > 32)
        throw UsageError{"--label must be at most 32 bytes"};
    return label;
}

struct Context {
    Store store;
    // The store is built from dir before the empty check, and a failure of open() becomes a
    // Failure carrying the store's lastError text.
    explicit Context(const std::filesystem::path& dir) : store(dir) {
        if (dir.empty())
            throw Failure{"no state directory: set CV5_VTOKEN_DIR or HOME"};
        if (CK_RV rv = store.open(); rv != CKR_OK)
            throw Failure{"cannot open the state directory " + dir.string() + ": " + store.lastError()};
    }
    std::shared_ptr<const State> state() {
        std::shared_ptr<const State> s;
        if (CK_RV rv = store.current(s); rv != CKR_OK)
            throw Failure{"cannot read the token state (" + rvText(rv) + "): " + store.lastError()};
        return s;
    }
    // Runs a change; a Failure thrown inside aborts it without writing.
    void change(const std::function<void(Transaction&)>& fn) {
        // A Failure is caught inside the callback and kept, and the callback returns CKR_CANCEL so
        // the update is abandoned. It is rethrown after update returns.
        std::optional<Failure> failure;
        CK_RV rv = store.update([&](Transaction& tx) {
            try {
                fn(tx);
            } catch (const Failure& f) {
                failure = f;
                return CKR_CANCEL;
            }
            return CKR_OK;
        });
        // This is checked before rv so that the command's own message wins over the CKR_CANCEL
        // that the callback caused.
        if (failure)
            throw *failure;
        if (rv != CKR_OK)
            throw Failure{"cannot write the token state (" + rvText(rv) + "): " + store.lastError()};
    }
};

Token& tokenOf(State& s, const std::string& serial) {
    Token* t = s.findSerial(serial);
    if (!t)
        throw Failure{"no token with serial '" + serial + "'"};
    return *t;
}

// Dereferences the optional without a check, so every caller must first make sure --slot was
// given. The range 1..slotCount comes from the state being read, which is why callers evaluate it
// inside the transaction.
uint32_t slotArg(const Args& a, const State& s) {
    return static_cast<uint32_t>(*a.number("slot", 1, s.slotCount));
}

// Refuses a slot held by a different token, and does nothing if the token already sits there.
// Otherwise removeToken runs before insertToken, so a token moving from slot 1 to slot 2 leaves
// slot 1 first.
void insertInto(State& s, Transaction& tx, Token& t, uint32_t slot) {
    if (Token* other = s.inSlot(slot); other && other != &t)
        throw Failure{"slot " + std::to_string(slot) + " already holds token '" + other->serial + "'"};
    if (t.slot == slot)
        return;
    removeToken(tx, t);
    insertToken(tx, t, slot);
}

// Joins the names of the set bits with commas, in table order. For example,
// CKF_LOGIN_REQUIRED|CKF_TOKEN_INITIALIZED prints "token-initialized,login-required", and no
// listed bit prints "none".
std::string flagNames(CK_FLAGS f) {
    static const std::pair<CK_FLAGS, const char*> names[] = {
        {CKF_TOKEN_INITIALIZED, "token-initialized"},
        {CKF_USER_PIN_INITIALIZED, "user-pin-initialized"},
        {CKF_USER_PIN_TO_BE_CHANGED, "user-pin-to-be-changed"},
        {CKF_LOGIN_REQUIRED, "login-required"},
        {CKF_USER_PIN_LOCKED, "user-pin-locked"},
        {CKF_USER_PIN_FINAL_TRY, "user-pin-final-try"},
        {CKF_SO_PIN_LOCKED, "so-pin-locked"},
        {CKF_SO_PIN_FINAL_TRY, "so-pin-final-try"}};
    std::string out;
    for (const auto& [bit, name] : names)
        if (f & bit)
            out += (out.empty() ? "" : ",") + std::string(name);
    return out.empty() ? "none" : out;
}

// Only these four flags can be named by set. Lock and final-try bits are not reachable through
// --flag.
CK_FLAGS flagByName(const std::string& name) {
    if (name == "user-pin-to-be-changed")
        return CKF_USER_PIN_TO_BE_CHANGED;
    if (name == "user-pin-initialized")
        return CKF_USER_PIN_INITIALIZED;
    if (name == "token-initialized")
        return CKF_TOKEN_INITIALIZED;
    if (name == "login-required")
        return CKF_LOGIN_REQUIRED;
    throw UsageError{"unknown flag '" + name + "'"};
}

// Two lowercase digits per byte with no separator; an empty input gives "".
std::string hex(const Bytes& b) {
    std::ostringstream s;
    s << std::hex << std::setfill('0');
    for (uint8_t c : b)
        s << std::setw(2) << int(c);
    return s.str();
}

// Every pair of digits becomes one byte, so "0A1f" gives {0x0A, 0x1F} and "" gives no bytes. The
// lambda throws on the first character that is not a hex digit.
Bytes unhex(const std::string& text, const std::string& what) {
    if (text.size() % 2 != 0)
        throw UsageError{what + ": odd number of hex digits"};
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto digit = [&](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            throw UsageError{what + ": '" + text + "' is not hexadecimal"};
        };
        out.push_back(static_cast<uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
    }
    return out;
}

// Text (UTF-8 included) as is, a trailing NUL dropped; anything else in hex.
std::string shown(const Bytes& b) {
    // The check runs on the trimmed copy, but the hex form is taken from b and keeps the NUL. For
    // example, {'a','b',0} shows "ab", while {'a',0x01} shows 0x6101. Quotes force hex so the
    // quoted form stays unambiguous.
    Bytes t = b;
    if (!t.empty() && t.back() == 0)
        t.pop_back();
    for (uint8_t c : t)
        if (c < 0x20 || c == 0x7F || c == '"')
            return "0x" + hex(b);
    return "\"" + std::string(t.begin(), t.end()) + "\"";
}

const char* className(CK_OBJECT_CLASS c) {
    switch (c) {
    case CKO_DATA:
        return "data";
    case CKO_CERTIFICATE:
        return "cert";
    case CKO_PUBLIC_KEY:
        return "pubkey";
    case CKO_PRIVATE_KEY:
        return "privkey";
    case CKO_SECRET_KEY:
        return "secret";
    default:
        return "other";
    }
}

// Without --slots, the update writes only when state.bin does not exist yet, so running it again
// leaves existing state alone. With --slots, the command refuses to drop a slot that holds a
// token: a token in slot 3 and --slots 2 fails.
int cmdInitDir(Context& ctx, const Args& a) {
    auto slots = a.number("slots", 1, kMaxSlotCount);
    ctx.change([&](Transaction& tx) {
        if (!slots) {
            tx.write = !std::filesystem::exists(ctx.store.dir() / "state.bin");
            return;
        }
        for (const auto& t : tx.state.tokens)
            if (t.slot > *slots)
                throw Failure{"slot " + std::to_string(t.slot) + " holds token '" + t.serial + "'"};
        tx.state.slotCount = static_cast<uint32_t>(*slots);
    });
    std::cout << "state directory " << ctx.store.dir().string() << "\n";
    return 0;
}

// All option and PIN checks run before the transaction. An SO PIN marks the token initialized and
// login-required. A user PIN marks the user PIN initialized, and with --user-pin-initial also
// to-be-changed. A token made without PINs gets none of these flags here. Each tries value sets
// both the maximum and the count left.
int cmdCreate(Context& ctx, const Args& a, const Secrets& secrets) {
    const std::string serial = checkSerial(a.required("serial"));
    const std::string label = checkLabel(a.get("label").value_or(""));
    const auto userTries = a.number("user-tries", 1, 255).value_or(kDefaultUserTries);
    const auto soTries = a.number("so-tries", 1, 255).value_or(kDefaultSoTries);
    const auto memory = a.number("memory", kMinTokenMemory, kMaxTokenMemory).value_or(kDefaultMemory);
    const auto maxBits = a.number("max-rsa-bits", kMinRsaBits, kMaxRsaBits).value_or(kDefaultMaxRsaBits);
    const std::string* so = secrets.get("so");
    const std::string* user = secrets.get("user");
    if (so)
        checkPinInput(*so, "the SO");
    if (user)
        checkPinInput(*user, "the user");
    if (a.has("user-pin-initial") && !user)
        throw UsageError{"--user-pin-initial needs a user PIN (CV5TOKEN_USER_PIN)"};
    ctx.change([&](Transaction& tx) {
        State& s = tx.state;
        if (s.findSerial(serial))
            throw Failure{"a token with serial '" + serial + "' exists already"};
        Token t;
        t.serial = serial;
        t.id = newTokenId();
        if (t.id.empty())
            throw Failure{"no random bytes for the token's identity"};
        t.label = normalizeLabel(label);
        t.totalMemory = memory;
        t.maxRsaBits = static_cast<uint32_t>(maxBits);
        t.so.maxTries = t.so.triesLeft = static_cast<uint32_t>(soTries);
        t.user.maxTries = t.user.triesLeft = static_cast<uint32_t>(userTries);
        if (so) {
            if (!setPin(t.so, *so, t.so.maxTries))
                throw Failure{"cannot hash the SO PIN"};
            t.flags |= CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED;
        }
        if (user) {
            if (!setPin(t.user, *user, t.user.maxTries))
                throw Failure{"cannot hash the user PIN"};
            t.flags |= CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
            if (a.has("user-pin-initial"))
                t.flags |= CKF_USER_PIN_TO_BE_CHANGED;
        }
        // The token is pushed first and then referenced through back(), so insertInto works on the
        // stored copy. A failed insert cancels the creation too.
        s.tokens.push_back(std::move(t));
        if (a.has("slot"))
            insertInto(s, tx, s.tokens.back(), slotArg(a, s));
    });
    std::cout << "created token " << serial << "\n";
    return 0;
}

int cmdInsert(Context& ctx, const Args& a) {
    const std::string serial = checkSerial(a.required("serial"));
    // Called only to raise the usage error before slotArg dereferences the option.
    a.required("slot");
    ctx.change(
        [&](Transaction& tx) { insertInto(tx.state, tx, tokenOf(tx.state, serial), slotArg(a, tx.state)); });
    return 0;
}

int cmdRemove(Context& ctx, const Args& a) {
    // Exactly one of the two must be given: both together, or neither, is a usage error.
    if (a.has("slot") == a.has("serial"))
        throw UsageError{"remove takes either --slot or --serial"};
    ctx.change([&](Transaction& tx) {
        if (a.has("serial")) {
            removeToken(tx, tokenOf(tx.state, a.required("serial")));
            return;
        }
        if (Token* t = tx.state.inSlot(slotArg(a, tx.state)))
            removeToken(tx, *t);
        else
            tx.write = false; // an empty slot stays empty
    });
    return 0;
}

int cmdDelete(Context& ctx, const Args& a) {
    const std::string serial = checkSerial(a.required("serial"));
    ctx.change([&](Transaction& tx) {
        // The token is taken out of its slot before it is erased from the list, so no slot is left
        // pointing at a deleted token.
        removeToken(tx, tokenOf(tx.state, serial));
        auto& tokens = tx.state.tokens;
        tokens.erase(
            std::remove_if(tokens.begin(), tokens.end(), [&](const Token& t) { return t.serial == serial; }),
            tokens.end());
    });
    return 0;
}

// Prints from one snapshot: every slot line first, then one line per token, then one line per
// fault.
int cmdList(Context& ctx) {
    auto s = ctx.state();
    std::cout << "slots " << s->slotCount << "\n";
    for (uint32_t i = 1; i <= s->slotCount; ++i) {
        const Token* t = s->inSlot(i);
        std::cout << "slot " << i << " \"Corvalin CV5 Virtual Reader " << i
                  << "\": " << (t ? "token " + t->serial : std::string("empty")) << "\n";
    }
    for (const auto& t : s->tokens) {
        std::cout << "token " << t.serial << " label \"" << t.label << "\" slot "
                  << (t.slot ? std::to_string(t.slot) : std::string("none")) << " flags "
                  << flagNames(t.tokenFlags()) << " user-tries " << t.user.triesLeft << "/" << t.user.maxTries
                  << " so-tries " << t.so.triesLeft << "/" << t.so.maxTries << " memory " << t.usedMemory()
                  << "/" << t.totalMemory << " objects " << t.objects.size() << " max-rsa-bits "
                  << t.maxRsaBits << "\n";
    }
    for (const auto& f : s->faults)
        std::cout << "fault " << f.function << " code " << rvText(f.code) << " count " << f.count << " after "
                  << f.skip << "\n";
    return 0;
}

int cmdObjects(Context& ctx, const Args& a) {
    const std::string serial = checkSerial(a.required("serial"));
    auto s = ctx.state();
    const Token* t = s->findSerial(serial);
    if (!t)
        throw Failure{"no token with serial '" + serial + "'"};
    // Each stored object is decoded with loadObject, and one that fails to decode stops the whole
    // listing with a Failure.
    for (const CK_OBJECT_HANDLE handle : t->objects.handles()) {
        Object obj;
        std::string why;
        if (!loadObject(t->objects.at(handle), obj, &why))
            throw Failure{"cannot read object " + std::to_string(handle) + ": " + why};
        std::cout << "object " << handle << " class " << className(obj.objectClass());
        if (auto* v = obj.find(CKA_LABEL))
            std::cout << " label " << shown(*v);
        if (auto* v = obj.find(CKA_ID))
            std::cout << " id " << shown(*v);
        if (auto* v = obj.find(CKA_VENDOR_CONTAINER_NAME))
            std::cout << " container " << shown(*v);
        std::cout << " private " << (obj.isPrivate() ? "yes" : "no") << "\n";
        if (!a.has("values"))
            continue;
        // With --values, each attribute type prints as 8 hex digits and a sensitive value prints
        // as its length only. The stream's base and fill are restored after the type.
        for (const auto& [type, value] : obj.attrs) {
            std::cout << "  0x" << std::hex << std::setw(8) << std::setfill('0') << type << std::dec
                      << std::setfill(' ') << " ";
            if (isSensitive(obj, type))
                std::cout << "<sensitive, " << value.size() << " bytes>\n";
            else
                std::cout << "0x" << hex(value) << "\n";
        }
    }
    return 0;
}

// Every value is checked before the transaction. Inside it, the new maximum tries are applied
// first, so a new PIN and the tries clamp both use them: --user-max-tries 5 --user-tries 9 leaves
// 5 of 5. --flag is applied last and can override a flag that a PIN change set, for example --flag
// user-pin-initialized=off.
int cmdSet(Context& ctx, const Args& a, const Secrets& secrets) {
    const std::string serial = checkSerial(a.required("serial"));
    const std::string* user = nullptr;
    const std::string* so = nullptr;
    if (a.has("user-pin-from-env")) {
        user = secrets.get("user");
        if (!user)
            throw UsageError{"--user-pin-from-env: CV5TOKEN_USER_PIN is not set"};
        checkPinInput(*user, "the user");
    }
    if (a.has("so-pin-from-env")) {
        so = secrets.get("so");
        if (!so)
            throw UsageError{"--so-pin-from-env: CV5TOKEN_SO_PIN is not set"};
        checkPinInput(*so, "the SO");
    }
    // 0 is allowed here, unlike the maximum tries below, so a PIN can be left with no tries.
    auto userTries = a.number("user-tries", 0, 255);
    auto soTries = a.number("so-tries", 0, 255);
    auto userMax = a.number("user-max-tries", 1, 255);
    auto soMax = a.number("so-max-tries", 1, 255);
    auto memory = a.number("memory", kMinTokenMemory, kMaxTokenMemory);
    auto maxBits = a.number("max-rsa-bits", kMinRsaBits, kMaxRsaBits);
    auto label = a.get("label");
    if (label)
        checkLabel(*label);
    std::vector<std::pair<CK_FLAGS, bool>> flags;
    for (const auto& f : a.all("flag")) {
        auto eq = f.find('=');
        // A word without '=' gets an empty value and is refused below.
        std::string value = eq == std::string::npos ? "" : f.substr(eq + 1);
        if (value != "on" && value != "off")
            throw UsageError{"--flag takes NAME=on or NAME=off"};
        flags.emplace_back(flagByName(f.substr(0, eq)), value == "on");
    }
    ctx.change([&](Transaction& tx) {
        Token& t = tokenOf(tx.state, serial);
        if (userMax)
            t.user.maxTries = static_cast<uint32_t>(*userMax);
        if (soMax)
            t.so.maxTries = static_cast<uint32_t>(*soMax);
        if (user) {
            if (!setPin(t.user, *user, t.user.maxTries))
                throw Failure{"cannot hash the user PIN"};
            t.flags |= CKF_USER_PIN_INITIALIZED;
        }
        if (so) {
            if (!setPin(t.so, *so, t.so.maxTries))
                throw Failure{"cannot hash the SO PIN"};
            t.flags |= CKF_TOKEN_INITIALIZED;
        }
        if (userTries)
            t.user.triesLeft = static_cast<uint32_t>(std::min<unsigned long>(*userTries, t.user.maxTries));
        if (soTries)
            t.so.triesLeft = static_cast<uint32_t>(std::min<unsigned long>(*soTries, t.so.maxTries));
        if (memory) {
            // A token holding more than its memory would be refused when its state is next read.
            if (*memory < t.usedMemory())
                throw Failure{"token '" + serial + "' already uses " + std::to_string(t.usedMemory()) +
                              " bytes: --memory must be at least that"};
            t.totalMemory = *memory;
        }
        if (maxBits)
            t.maxRsaBits = static_cast<uint32_t>(*maxBits);
        if (label)
            t.label = normalizeLabel(*label);
        for (auto [bit, on] : flags)
            t.flags = on ? (t.flags | bit) : (t.flags & ~bit);
    });
    return 0;
}

// All objects go in one transaction, so if any object is refused none is stored. With build,
// buildObject completes the attributes and checks the key size against the token's maxRsaBits. The
// handles are printed only after the update succeeds.
void storeObjects(Context& ctx, const std::string& serial, const std::vector<AttributeMap>& objects,
                  bool build) {
    std::vector<CK_OBJECT_HANDLE> handles;
    ctx.change([&](Transaction& tx) {
        Token& t = tokenOf(tx.state, serial);
        for (const auto& given : objects) {
            AttributeMap attrs = given;
            if (build) {
                if (CK_RV rv = buildObject(given, t.maxRsaBits, attrs); rv != CKR_OK)
                    throw Failure{rv == CKR_KEY_SIZE_RANGE
                                      ? "the key is larger than the token takes (" +
                                            std::to_string(t.maxRsaBits) + " bits)"
                                      : "the token refuses the object (" + rvText(rv) + ")"};
            }
            CK_OBJECT_HANDLE h = 0;
            if (CK_RV rv = addObject(tx, t, std::move(attrs), h); rv != CKR_OK)
                throw Failure{rv == CKR_DEVICE_MEMORY ? "not enough memory on the token"
                                                      : "cannot store the object (" + rvText(rv) + ")"};
            handles.push_back(h);
        }
    });
    for (auto h : handles)
        std::cout << "object " << h << "\n";
}

int cmdImport(Context& ctx, const Args& a, const Secrets& secrets) {
    const std::string serial = checkSerial(a.required("serial"));
    // The file is read and parsed before the transaction opens. With no p12 secret, an empty
    // password is passed.
    const std::string file = a.required("file");
    const std::string label = checkLabel(a.get("label").value_or(""));
    const std::string* password = secrets.get("p12");
    storeObjects(ctx, serial, readImportFile(file, password ? *password : "", label), true);
    return 0;
}

int cmdAddObject(Context& ctx, const Args& a) {
    const std::string serial = checkSerial(a.required("serial"));
    static const std::map<std::string, CK_OBJECT_CLASS> classes = {{"data", CKO_DATA},
                                                                   {"cert", CKO_CERTIFICATE},
                                                                   {"pubkey", CKO_PUBLIC_KEY},
                                                                   {"privkey", CKO_PRIVATE_KEY},
                                                                   {"secret", CKO_SECRET_KEY}};
    auto cls = classes.find(a.required("class"));
    if (cls == classes.end())
        throw UsageError{"--class must be data, cert, pubkey, privkey or secret"};
    // The base attributes depend on the class: the token flag always, private for privkey and
    // secret, RSA key type for pubkey and privkey, generic secret for secret, and X.509 for cert.
    // --attr runs after these and can overwrite them, and --drop-attr runs last and can remove any
    // of them. storeObjects is called without build, so the map is stored as given.
    AttributeMap attrs;
    attrs[CKA_CLASS] = ulongBytes(cls->second);
    attrs[CKA_TOKEN] = boolBytes(true);
    attrs[CKA_PRIVATE] = boolBytes(cls->second == CKO_PRIVATE_KEY || cls->second == CKO_SECRET_KEY);
    if (cls->second == CKO_PUBLIC_KEY || cls->second == CKO_PRIVATE_KEY)
        attrs[CKA_KEY_TYPE] = ulongBytes(CKK_RSA);
    if (cls->second == CKO_SECRET_KEY)
        attrs[CKA_KEY_TYPE] = ulongBytes(CKK_GENERIC_SECRET);
    if (cls->second == CKO_CERTIFICATE)
        attrs[CKA_CERTIFICATE_TYPE] = ulongBytes(CKC_X_509);
    if (auto v = a.get("label"))
        attrs[CKA_LABEL] = Bytes(v->begin(), v->end());
    if (auto v = a.get("id"))
        attrs[CKA_ID] = Bytes(v->begin(), v->end());
    if (auto v = a.get("container")) {
        Bytes b(v->begin(), v->end());
        // Only the container name gets a trailing NUL. The label and id are stored as the raw
        // bytes given.
        b.push_back(0);
        attrs[CKA_VENDOR_CONTAINER_NAME] = std::move(b);
    }
    for (const auto& spec : a.all("attr")) {
        auto eq = spec.find('=');
        if (eq == std::string::npos)
            throw UsageError{"--attr takes 0xTYPE=HEX"};
        // The type may be any unsigned long, and "0x3=" stores an empty value.
        auto type = parseNumber(spec.substr(0, eq), "--attr", 0, ~0UL);
        attrs[type] = unhex(spec.substr(eq + 1), "--attr");
    }
    for (const auto& spec : a.all("drop-attr"))
        attrs.erase(parseNumber(spec, "--drop-attr", 0, ~0UL));
    storeObjects(ctx, serial, {attrs}, false);
    return 0;
}

// --clear rejects only --function and --code; --count and --after given with it are ignored.
// Otherwise the fault replaces any existing fault for the same function. --count 0 only removes
// that fault and needs no --code. For example, --count 2 --after 1 lets one call pass and then
// fails two.
int cmdFault(Context& ctx, const Args& a) {
    if (a.has("clear")) {
        if (a.has("function") || a.has("code"))
            throw UsageError{"fault --clear takes no other option"};
        ctx.change([](Transaction& tx) { tx.state.faults.clear(); });
        return 0;
    }
    const std::string function = a.required("function");
    bool known = false;
    for (const char* name : kFunctionNames)
        known = known || function == name;
    if (!known)
        throw UsageError{"unknown function '" + function + "'"};
    const auto count = a.number("count", 0, 1000000).value_or(1);
    const auto after = a.number("after", 0, 1000000).value_or(0);
    const CK_RV code = count == 0 ? CKR_OK : parseNumber(a.required("code"), "--code", 0, 0xFFFFFFFFUL);
    ctx.change([&](Transaction& tx) {
        auto& faults = tx.state.faults;
        faults.erase(std::remove_if(faults.begin(), faults.end(),
                                    [&](const Fault& f) { return f.function == function; }),
                     faults.end());
        if (count > 0)
            faults.push_back(
                Fault{function, code, static_cast<uint32_t>(count), static_cast<uint32_t>(after)});
    });
    return 0;
}

// The code must be 1..0xFFFF. tx.write is cleared so the state is not rewritten, and only the
// event in tx.events is handed to the store. The slot is checked against the slot count read in
// the transaction.
int cmdEvent(Context& ctx, const Args& a) {
    a.required("slot");
    const auto code = parseNumber(a.required("code"), "--code", 1, 0xFFFF);
    const auto param = a.number("param", 0, 0xFFFFFFFFUL).value_or(0);
    ctx.change([&](Transaction& tx) {
        tx.write = false;
        Event e;
        e.slot = slotArg(a, tx.state);
        e.code = static_cast<uint32_t>(code);
        e.param = static_cast<uint32_t>(param);
        tx.events.push_back(e);
    });
    return 0;
}

struct CommandSpec {
    std::set<std::string> valued;
    std::set<std::string> flags;
};

// These sets decide which options each command accepts. pins-from-stdin exists only for create,
// set and import.
const std::map<std::string, CommandSpec>& commands() {
    static const std::map<std::string, CommandSpec> specs = {
        {"init-dir", {{"slots"}, {}}},
        {"create",
         {{"serial", "label", "slot", "user-tries", "so-tries", "memory", "max-rsa-bits"},
          {"user-pin-initial", "pins-from-stdin"}}},
        {"insert", {{"serial", "slot"}, {}}},
        {"remove", {{"serial", "slot"}, {}}},
        {"delete", {{"serial"}, {}}},
        {"list", {{}, {}}},
        {"objects", {{"serial"}, {"values"}}},
        {"set",
         {{"serial", "user-tries", "so-tries", "user-max-tries", "so-max-tries", "flag", "label", "memory",
           "max-rsa-bits"},
          {"user-pin-from-env", "so-pin-from-env", "pins-from-stdin"}}},
        {"import", {{"serial", "file", "label"}, {"pins-from-stdin"}}},
        {"add-object", {{"serial", "class", "label", "id", "container", "attr", "drop-attr"}, {}}},
        {"fault", {{"function", "code", "count", "after"}, {"clear"}}},
        {"event", {{"slot", "code", "param"}, {}}},
    };
    return specs;
}

// Secrets are gathered before the store is opened, so stdin is read even when opening later fails.
// The final fallback reaches only "event", because unknown names are rejected above.
int dispatch(const std::string& command, const std::vector<std::string>& rest) {
    auto spec = commands().find(command);
    if (spec == commands().end())
        throw UsageError{"unknown command '" + command + "' (see cv5token --help)"};
    Args a(rest, spec->second.valued, spec->second.flags);
    Secrets secrets(a.has("pins-from-stdin"));
    Context ctx(defaultStateDir());
    if (command == "init-dir")
        return cmdInitDir(ctx, a);
    if (command == "create")
        return cmdCreate(ctx, a, secrets);
    if (command == "insert")
        return cmdInsert(ctx, a);
    if (command == "remove")
        return cmdRemove(ctx, a);
    if (command == "delete")
        return cmdDelete(ctx, a);
    if (command == "list")
        return cmdList(ctx);
    if (command == "objects")
        return cmdObjects(ctx, a);
    if (command == "set")
        return cmdSet(ctx, a, secrets);
    if (command == "import")
        return cmdImport(ctx, a, secrets);
    if (command == "add-object")
        return cmdAddObject(ctx, a);
    if (command == "fault")
        return cmdFault(ctx, a);
    return cmdEvent(ctx, a);
}

} // namespace

// With no arguments, help goes to stderr with exit code 2, while an explicit help request prints
// it to stdout with 0. Other std::exception errors are reported with exit code 1.
int run(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cerr << kHelp;
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << kHelp;
        return 0;
    }
    try {
        return dispatch(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const UsageError& e) {
        std::cerr << "cv5token: " << e.message << "\n";
        return 2;
    } catch (const Failure& e) {
        std::cerr << "cv5token: " << e.message << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "cv5token: " << e.what() << "\n";
        return 1;
    }
}

} // namespace cv5::vtoken::tool
