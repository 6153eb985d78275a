#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

namespace corvida {

// What one look at a file-system entry found, links followed.
struct FileStatus {
    enum class Type : quint8 {
        Missing, // a link that leads nowhere
        File,    // a regular file
        Folder,
        Other,   // a device, pipe or socket
    };
    Type type = Type::Missing;
    bool isLink = false;       // the entry itself is a symbolic link
    qint64 size = 0;
    qint64 modifiedMsecs = 0;  // since the epoch, UTC
    quint32 permissions = 0;   // the owner, group and other bits (mode & 0777)

    bool isFile() const { return type == Type::File; }
    bool isFolder() const { return type == Type::Folder; }
};

// The entry at `path` (links followed, isLink telling whether it was one);
// nullopt when there is nothing there.
std::optional<FileStatus> fileStatusAt(const QString &path);

// Every entry of a folder by name ("." and ".." left out), each looked at once
// in one pass over the folder; nullopt when the folder cannot be listed.
std::optional<QHash<QString, FileStatus>> listFolder(const QString &folderPath);

// The whole file, for a caller that has just looked at it: `expectedSize`
// sizes the buffer, so a file of that size costs one open, two reads and a
// close (one that has grown or shrunk since is still read whole). Throws
// CorvidaError "Cannot read <path>: <reason>".
QByteArray readListedFile(const QString &path, qint64 expectedSize);

} // namespace corvida
