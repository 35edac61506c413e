/*
 * Checks a typed export path and writes the exported bytes. checkExportPath looks only at the text
 * and stats its directory part. writeFileAtomically follows a symbolic link, refuses a directory
 * or an existing file it cannot write, and then passes the bytes to replaceFileAtomically.
 * Failures come back as strerror text.
 */
#include "manager/certs/export_file.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"

namespace cv5::manager {
ExportPathCheck checkExportPath(const QString& path) {
    if (path.isEmpty())
        return ExportPathCheck::Empty;
    // For example, "/ab" is too short to hold a file name.
    if (path.size() <= 3)
        return ExportPathCheck::NoFileName;
    const qsizetype slash = path.lastIndexOf(u'/');
    // Both "name.cer" (no slash) and "/name.cer" (slash at index 0) have no directory part.
    if (slash <= 0)
        return ExportPathCheck::NoDirectory;
    struct stat st {};
    const QByteArray dir = QFile::encodeName(path.left(slash));
    if (::stat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ExportPathCheck::NoDirectory;
    return ExportPathCheck::Ok;
}

namespace {

bool fail(QString* error, int code) {
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(code));
    return false;
}

} // namespace

bool writeFileAtomically(const QString& path, const std::vector<uint8_t>& bytes, QString* error) {
    std::string target = QFile::encodeName(path).toStdString();
    // Write through a link to the file it names, as opening the path would.
    char resolved[PATH_MAX];
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (!::realpath(target.c_str(), resolved))
            return fail(error, errno);
        target = resolved;
    }
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return fail(error, EISDIR);
    if (exists && ::access(target.c_str(), W_OK) != 0)
        return fail(error, errno);

    // The mode a newly created file would get; an existing file keeps its own.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (const int err = cv5::platform::replaceFileAtomically(
            target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            0666 & ~mask);
        err != 0)
        return fail(error, err);
    return true;
}

} // namespace cv5::manager
