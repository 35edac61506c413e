#include "manager/certs/export_file.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

ExportPathCheck checkExportPath(const QString& path) {
    if (path.isEmpty())
        return ExportPathCheck::Empty;
    if (path.size() <= 3)
        return ExportPathCheck::NoFileName;
    const qsizetype slash = path.lastIndexOf(u'/');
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

class TempFile {
public:
    explicit TempFile(std::string pattern) : m_path(std::move(pattern)) {
        m_fd = ::mkstemp(m_path.data());
        if (m_fd < 0)
            m_path.clear();
    }
    ~TempFile() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    bool close() {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }
    // After a successful rename there is nothing left to remove.
    void keep() { m_path.clear(); }

private:
    std::string m_path;
    int m_fd = -1;
};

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

    const size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    TempFile temp(dir + "/." + name + ".XXXXXX");
    if (temp.fd() < 0)
        return fail(error, errno);

    // The mode a newly created file would get; an existing file keeps its own.
    mode_t mode = 0666;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    if (::fchmod(temp.fd(), mode) != 0)
        return fail(error, errno);

    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(temp.fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(error, n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    if (::fsync(temp.fd()) != 0)
        return fail(error, errno);
    if (!temp.close())
        return fail(error, errno);
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
        return fail(error, errno);
    temp.keep();
    return true;
}
