// The file side of the certificate export: the checks of the typed path and the atomic write.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

namespace cv5::manager {
enum class ExportPathCheck { Ok, Empty, NoFileName, NoDirectory };

// Empty; at most 3 characters (no file name); no '/' or only a leading one, or a directory part (the
// text before the last '/') that is not an existing directory.
ExportPathCheck checkExportPath(const QString& path);

// Writes the bytes to a temporary file beside path, flushes it to disk and renames it over path, so a
// failure never leaves a truncated file in place of an existing one. An existing file that the caller
// may not write is not replaced. False with the system's reason on failure; nothing is left behind.
bool writeFileAtomically(const QString& path, const std::vector<uint8_t>& bytes, QString* error = nullptr);

} // namespace cv5::manager
