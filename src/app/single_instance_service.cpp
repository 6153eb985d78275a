#include "app/single_instance_service.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace corvida {

SingleInstanceService::SingleInstanceService(QString folder)
    : m_folder(std::move(folder))
{
}

SingleInstanceService::~SingleInstanceService()
{
    // The process-wide instance is never destroyed; test instances release.
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

SingleInstanceService &SingleInstanceService::instance()
{
    static auto *service = new SingleInstanceService();
    return *service;
}

QString SingleInstanceService::lockFilePath() const
{
    const QString folder =
        m_folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : m_folder;
    return QDir(folder).filePath(QString::fromLatin1(kLockName) + QStringLiteral(".lock"));
}

bool SingleInstanceService::acquire() noexcept
{
    if (m_fd >= 0) {
        return true;
    }
    try {
        const QString path = lockFilePath();
        const QString folder = QFileInfo(path).absolutePath();
        if (folder.isEmpty() || !QDir().mkpath(folder)) {
            return false;
        }
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        // Emptied only once held, so a running instance's file is never touched.
        if (::ftruncate(fd, 0) != 0) {
            // An unemptied lock file still locks.
        }
        m_fd = fd;
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace corvida
