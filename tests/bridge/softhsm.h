// SoftHSM2 as a real standard token behind the bridge: a private token folder, the registry values that
// make both programs bind the bridge and the bridge bind SoftHSM2, and the Debian tools that change the
// tokens from other processes (softhsm2-util, pkcs11-tool). For tests and benchmarks alike (no GoogleTest).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cv5test {

class SoftHsm {
public:
    static constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
    static constexpr const char* kSoPin = "87654321";
    static constexpr const char* kUserPin = "12345678";

    // Writes a configuration with its token folder below dir and points SOFTHSM2_CONF at it (the old
    // value comes back with the destructor). Child processes inherit it.
    explicit SoftHsm(const std::filesystem::path& dir);
    ~SoftHsm();
    SoftHsm(const SoftHsm&) = delete;
    SoftHsm& operator=(const SoftHsm&) = delete;

    static bool available();
    // HKLM "PKCS11Module" = the bridge built next to the tests, "BridgeTarget" = target (absolute). An
    // empty value is deleted. The registry file is the one CV5_ROOT names.
    static bool chooseModules(const std::string& pkcs11Module, const std::string& bridgeTarget);
    static std::string bridgePath(); // $CV5_BIN_DIR/libcv5bridge.so

    // softhsm2-util --init-token --free; false when the tool fails.
    bool initToken(const std::string& label, const std::string& soPin = kSoPin,
                   const std::string& userPin = kUserPin);
    bool deleteToken(const std::string& label);
    // pkcs11-tool writes an object from a DER file (type "cert", "pubkey", "privkey"; CKA_ID from idHex)
    // as the user.
    bool writeObject(const std::string& tokenLabel, const std::string& derFile, const std::string& type,
                     const std::string& idHex, const std::string& label,
                     const std::string& userPin = kUserPin);
    bool writeCertificate(const std::string& tokenLabel, const std::string& derFile, const std::string& idHex,
                          const std::string& label) {
        return writeObject(tokenLabel, derFile, "cert", idHex, label);
    }

    // The last tool's output, for a failure's message.
    const std::string& lastOutput() const { return output_; }

private:
    bool run(const std::string& program, const std::vector<std::string>& args);

    std::optional<std::string> savedConf_;
    std::string output_;
};

} // namespace cv5test
