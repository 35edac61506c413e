// Test fixture for everything that runs against the virtual token: a fresh
// state directory per test (CV5_VTOKEN_DIR, inherited by child processes) and
// a runner for the control tool cv5token.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process_spawn.h"
#include "temp_dir.h"

namespace cv5test {

struct RunResult {
    int exitCode = -1;  // -1 when the program could not be started or was killed
    std::string output; // stdout and stderr, interleaved
};

// Runs a program with extra environment variables; stdin is empty unless given.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}, const std::string& input = {});

class VTokenFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs cv5token with the given arguments and extra environment.
    RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

    // Creates a token (PINs given through the environment, never the command
    // line) and inserts it into slot when slot is not 0. Fails the test on error.
    void createToken(const std::string& serial, unsigned slot = 1, const std::string& soPin = "87654321",
                     const std::string& userPin = "12345678", const std::string& label = "Test Token");
    void insert(const std::string& serial, unsigned slot);
    void remove(unsigned slot);
    // The next count calls of function ("C_Login", "aux2"…) in any process return code.
    void setFault(const std::string& function, unsigned long code, unsigned count = 1);
    void clearFaults();

    std::string modulePath() const; // $CV5_BIN_DIR/libcv5csp11.so
    std::string stateDir() const { return stateDir_; }
    const TempDir& tempDir() const { return *temp_; }

private:
    std::unique_ptr<TempDir> temp_;
    std::string stateDir_;
    std::string savedDir_;
    bool hadSavedDir_ = false;
};

} // namespace cv5test
