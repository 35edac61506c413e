#pragma once
// cv5cfg: the administrator's tool for the daemon's enciphered settings file.
//   cv5cfg show FILE      prints the deciphered text
//   cv5cfg values FILE    prints the settings the daemon takes from the file
//   cv5cfg write FILE     enciphers the text read from standard input into FILE
//   cv5cfg nss register|unregister|status
//                         the token's module in the user's NSS databases
// Text on standard input and output is UTF-8; the file holds it in the ANSI code page (Windows-1252).
// The key is the product key's "SettingsFileKey" value, else the built-in one, as the daemon reads it.

#include <iosfwd>
#include <string>
#include <vector>

namespace cv5::daemon {

// Exit codes: 0 done, 1 failed (a message on err), 2 wrong usage.
int runCfgTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// Replaces file with bytes so that a reader sees the old or the new file, never a part: temporary
// file in the same folder, flushed, renamed over the old one. An existing file keeps its mode.
// Empty on success, else the reason.
std::string writeFileAtomically(const std::string& file, const std::string& bytes);

} // namespace cv5::daemon
