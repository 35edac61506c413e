#pragma once
// cv5cfg nss register|unregister|status: the token's module in the user's NSS databases.

#include <iosfwd>
#include <string>
#include <vector>

namespace cv5::daemon {

// args without the leading "nss". Exit codes as runCfgTool: 0 done, 1 a database failed, 2 wrong usage.
int runNssCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace cv5::daemon
