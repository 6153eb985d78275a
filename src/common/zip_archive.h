#pragma once

#include "common/errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace corvida {

// A zip archive that cannot be read or written: not a zip, truncated, corrupt
// data, over the size limits, or an I/O failure.
class ZipError : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

// An entry whose content this reader cannot give: encrypted, or compressed
// with a method other than stored (0) or deflate (8).
class ZipUnsupportedEntryError : public ZipError {
public:
    using ZipError::ZipError;
};

enum class ZipEntryType {
    File,
    Directory,
    // A Unix symbolic link; its content is the link target. Never created as
    // a link by this program.
    Symlink,
    // A Unix device, FIFO or socket entry.
    Special,
};

struct ZipEntryInfo {
    int index = 0;                   // position in archive (central directory) order
    QString name;                    // stored name, decoded (UTF-8, else Latin-1)
    ZipEntryType type = ZipEntryType::File;
    quint64 size = 0;                // declared uncompressed size
    quint64 compressedSize = 0;
    quint16 method = 0;              // 0 stored, 8 deflate, others unsupported
    quint16 flags = 0;               // general purpose bit flags
    quint16 versionMadeBy = 0;
    quint32 externalAttributes = 0;
    QDateTime modified;              // local time, 2-second precision

    bool isDirectory() const { return type == ZipEntryType::Directory; }
    // Anything that carries data: regular files, symlinks and special entries.
    bool isFile() const { return type != ZipEntryType::Directory; }
    // Unix permission bits (0..07777) when the entry was made on Unix, else 0.
    quint32 unixPermissions() const;
    // False for content this reader cannot give (encrypted, or a compression
    // method other than stored or deflate); reading it throws
    // ZipUnsupportedEntryError.
    bool isReadable() const;
};

// Bounds that keep a hostile archive (a zip bomb) from exhausting memory or
// disk. Checked against the central directory when the archive is opened;
// the reader never inflates more than an entry declares.
struct ZipLimits {
    int maxEntries = 100'000;
    quint64 maxTotalSize = quint64(512) * 1024 * 1024; // sum of declared uncompressed sizes
};

// Reads a zip archive from a file or from memory. The archive stays open
// until close() or destruction. Not thread-safe; a reader belongs to one thread.
class ZipReader {
public:
    static ZipReader openFile(const QString &path, const ZipLimits &limits = {});
    static ZipReader openBytes(const QByteArray &bytes, const ZipLimits &limits = {});

    ZipReader(ZipReader &&other) noexcept;
    ZipReader &operator=(ZipReader &&other) noexcept;
    ~ZipReader();

    // Every entry, directories included, in archive order.
    const QList<ZipEntryInfo> &entries() const;

    // The whole uncompressed content of an entry; the CRC is checked.
    QByteArray read(const ZipEntryInfo &entry);
    // As read(); but a stored entry of an archive opened from memory comes
    // as a piece of the archive's own buffer, neither copied nor followed by
    // a '\0' as other arrays are, and it keeps the whole archive's bytes in
    // memory while it lives. For reading many small stored entries at once.
    QByteArray readShared(const ZipEntryInfo &entry);
    // The content piece by piece (at most 64 KiB a piece); the CRC is checked
    // after the last piece, so a sink must not trust the data before this
    // returns.
    void readChunks(const ZipEntryInfo &entry, const std::function<void(QByteArrayView)> &sink);

    void close();

    // Another reader of the same open archive, with its own file handle and
    // buffers (for another thread); the entries are not read again.
    ZipReader duplicate() const;

private:
    struct Impl;
    explicit ZipReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Reads entries of an archive whole ahead of their use: helper threads, each
// with a duplicate of the reader, decode the next entries of the list while
// the caller works on the current one. The caller takes the entries in the
// list's order; at most a few dozen wait decoded at any time. Entries larger
// than `maxEntryBytes` are left to the caller to read itself. Destroying the
// prefetcher stops and joins the helpers.
class ZipPrefetcher {
public:
    ZipPrefetcher(const ZipReader &zip, QList<ZipEntryInfo> entries, int helpers,
                  quint64 maxEntryBytes = 1024 * 1024);
    ~ZipPrefetcher();
    ZipPrefetcher(const ZipPrefetcher &) = delete;
    ZipPrefetcher &operator=(const ZipPrefetcher &) = delete;

    // The content of the next entry of the list, waiting for it; nullopt for
    // one left to the caller. Throws what reading it threw.
    std::optional<QByteArray> next();

private:
    void stop();

    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::vector<std::thread> m_helpers;
};

struct ZipEntryOptions {
    // 0 stores the data; 1..9 deflate at that level.
    int level = 6;
    // Written as local time; an invalid time means now.
    QDateTime modified;
    // Unix permission bits (such as 0644); the file-type bits are added.
    quint32 unixPermissions = 0644;
};

// Writes a new zip archive to a file or to memory. Entry names are stored as
// given, flagged as UTF-8. Call finish() to complete the archive; an archive
// not finished is discarded (a target file is removed).
class ZipWriter {
public:
    static ZipWriter toFile(const QString &path);
    static ZipWriter toMemory();

    ZipWriter(ZipWriter &&other) noexcept;
    ZipWriter &operator=(ZipWriter &&other) noexcept;
    ~ZipWriter();

    void addFile(const QString &name, QByteArrayView data, const ZipEntryOptions &options = {});
    // The same with a file time (milliseconds since the epoch) standing
    // instead of options.modified. The writer reads the time-zone rules once
    // for all such entries, so packing thousands of files costs no look at
    // them per file.
    void addFile(const QString &name, QByteArrayView data, const ZipEntryOptions &options, qint64 fileTimeMsecs);
    // A folder entry; a missing trailing "/" is added.
    void addDirectory(const QString &name, const ZipEntryOptions &options = {});

    // Completes the archive. For an archive in memory, returns its bytes;
    // for a file, returns nothing once the file is written and closed.
    QByteArray finish();

private:
    struct Impl;
    explicit ZipWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Unix permission bits of a file on disk (its mode & 07777), for the writer.
quint32 unixPermissionsOfFile(const QString &path);

} // namespace corvida
