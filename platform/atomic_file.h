#pragma once
// Replaces a file's contents atomically: a temporary file in the same folder, flushed to disk, then
// renamed over the old file. A reader sees the old or the new contents, never a half-written file, and
// a failure or crash leaves the old file as it was and no temporary file behind.

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace cv5::platform {

// An existing file keeps its permission bits; a new one gets newFileMode. The folder is flushed after
// the rename. 0 on success, else the errno of the step that failed.
int replaceFileAtomically(const std::filesystem::path& file, std::string_view data, mode_t newFileMode);

} // namespace cv5::platform
