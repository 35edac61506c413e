#pragma once
// Whether another process of this user belongs to the same desktop session, judged by the runtime
// folder it was started with. "-t" ends only a manager of the caller's own session.

#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "platform/process.h"

namespace cv5::manager {
bool sameSession(pid_t pid);

// The manager that "-t" ends: one of uid's managers for which inSession holds, never self, whatever
// the order of the pids (after the pid counter wraps round the running one may have the higher pid).
std::optional<pid_t> managerToTerminate(const std::vector<cv5::platform::ProcessEntry>& processes, pid_t self,
                                        uid_t uid, const std::function<bool(pid_t)>& inSession);
} // namespace cv5::manager
