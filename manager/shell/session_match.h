#pragma once
// Whether another process of this user belongs to the same desktop session, judged by the runtime
// folder it was started with. "-t" ends only a manager of the caller's own session.

#include <sys/types.h>

namespace cv5::manager {
bool sameSession(pid_t pid);

} // namespace cv5::manager
