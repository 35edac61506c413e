#include "manager/certs/import/import_state.h"

std::atomic<bool> g_importAttempted{false};
std::atomic<bool> g_importDuplicate{false};
