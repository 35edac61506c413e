#pragma once
// The hooks the real programs use: settings and texts from the configuration, the monitor's steps,
// programs started through the platform layer.

#include "daemon/app/daemon_hooks.h"

namespace cv5::daemon {

DaemonHooks makeProgramHooks(const Edition& edition);

} // namespace cv5::daemon
