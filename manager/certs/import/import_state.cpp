/*
 * Defines the two process-wide import flags, both starting false.
 */
#include "manager/certs/import/import_state.h"

namespace cv5::manager {
std::atomic<bool> g_importAttempted{false};
std::atomic<bool> g_importDuplicate{false};

} // namespace cv5::manager
