#include "platform/folder_listing.h"

#include "common/errors.h"

#include <QFile>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvida {

namespace {

FileStatus statusOf(const struct stat &status, bool isLink)
{
    FileStatus result;
    if (S_ISREG(status.st_mode)) {
        result.type = FileStatus::Type::File;
    } else if (S_ISDIR(status.st_mode)) {
        result.type = FileStatus::Type::Folder;
    } else {
        result.type = FileStatus::Type::Other;
    }
    result.isLink = isLink;
    result.size = qint64(status.st_size);
    result.modifiedMsecs = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    result.permissions = quint32(status.st_mode) & 0777;
    return result;
}

// The entry `name` of the open folder, links followed; isLink from the
// listing's type when it knows it, else from a look at the entry itself.
std::optional<FileStatus> statusIn(int folder, const char *name, unsigned char listedType)
{
    bool isLink = listedType == DT_LNK;
    struct stat status;
    if (listedType == DT_UNKNOWN) {
        if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::nullopt;
        }
        isLink = S_ISLNK(status.st_mode);
        if (!isLink) {
            return statusOf(status, false);
        }
    }
    if (::fstatat(folder, name, &status, 0) != 0) {
        if (!isLink) {
            return std::nullopt;
        }
        FileStatus dangling;
        dangling.isLink = true;
        return dangling;
    }
    return statusOf(status, isLink);
}

} // namespace

std::optional<FileStatus> fileStatusAt(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    return statusIn(AT_FDCWD, encoded.constData(), DT_UNKNOWN);
}

std::optional<QHash<QString, FileStatus>> listFolder(const QString &folderPath)
{
    const int folder = ::open(QFile::encodeName(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return std::nullopt;
    }
    DIR *listing = ::fdopendir(folder);
    if (!listing) {
        ::close(folder);
        return std::nullopt;
    }
    QHash<QString, FileStatus> entries;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry) {
            break;
        }
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        // An entry removed between the listing and the look is left out, as
        // if the listing had come a moment later.
        if (const std::optional<FileStatus> status = statusIn(folder, name, entry->d_type)) {
            entries.insert(QFile::decodeName(name), *status);
        }
    }
    const bool complete = errno == 0;
    ::closedir(listing);
    if (!complete) {
        return std::nullopt;
    }
    return entries;
}

QByteArray readListedFile(const QString &path, qint64 expectedSize)
{
    const auto failure = [&path](int error) {
        return CorvidaError(QStringLiteral("Cannot read %1: %2").arg(path, qt_error_string(error)));
    };
    int file = -1;
    do {
        file = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    } while (file < 0 && errno == EINTR);
    if (file < 0) {
        throw failure(errno);
    }
    // One byte more than expected, so that a file of the expected size is
    // known to be whole after the read that finds its end.
    QByteArray bytes(qMax<qint64>(expectedSize, 0) + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            bytes.resize(bytes.size() + qMax<qsizetype>(bytes.size(), 64 * 1024));
        }
        const ssize_t read = ::read(file, bytes.data() + filled, size_t(bytes.size() - filled));
        if (read < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(file);
            throw failure(error);
        }
        if (read == 0) {
            break;
        }
        filled += read;
    }
    ::close(file);
    bytes.truncate(filled);
    return bytes;
}

} // namespace corvida
