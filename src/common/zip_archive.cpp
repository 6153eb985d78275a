#include "common/zip_archive.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <ctime>
#include <optional>
#include <utility>

namespace corvida {

namespace {

constexpr quint16 kFlagEncrypted = 0x0001;
constexpr quint16 kFlagUtf8 = 0x0800;
constexpr quint16 kHostUnix = 3;
constexpr quint16 kHostDarwin = 19;
constexpr quint32 kUnixTypeMask = 0170000;
constexpr quint32 kUnixRegular = 0100000;
constexpr quint32 kUnixDirectory = 0040000;
constexpr quint32 kUnixSymlink = 0120000;
constexpr quint32 kDosDirectoryAttribute = 0x10;
constexpr qint64 kChunkSize = 64 * 1024;

bool madeOnUnix(quint16 versionMadeBy)
{
    const quint16 host = versionMadeBy >> 8;
    return host == kHostUnix || host == kHostDarwin;
}

ZipEntryType entryType(const QString &name, quint16 versionMadeBy, quint32 externalAttributes)
{
    if (name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'))) {
        return ZipEntryType::Directory;
    }
    if (madeOnUnix(versionMadeBy)) {
        const quint32 type = (externalAttributes >> 16) & kUnixTypeMask;
        switch (type) {
        case 0:
        case kUnixRegular:
            return ZipEntryType::File;
        case kUnixDirectory:
            return ZipEntryType::Directory;
        case kUnixSymlink:
            return ZipEntryType::Symlink;
        default:
            return ZipEntryType::Special;
        }
    }
    return ZipEntryType::File;
}

QString describeZipError(int code)
{
    switch (code) {
    case UNZ_CRCERROR:
        return QStringLiteral("checksum mismatch");
    case UNZ_BADZIPFILE:
        return QStringLiteral("bad zip structure");
    case UNZ_ERRNO:
        return QStringLiteral("read error");
    case UNZ_INTERNALERROR:
        return QStringLiteral("internal error");
    default:
        return QStringLiteral("error %1").arg(code);
    }
}

// Zip times are MS-DOS times: 1980 to 2107 only.
QDateTime dosRange(const QDateTime &local)
{
    const QDateTime earliest(QDate(1980, 1, 1), QTime(0, 0));
    const QDateTime latest(QDate(2107, 12, 31), QTime(23, 59, 58));
    return local < earliest ? earliest : (local > latest ? latest : local);
}

// The local wall clock of a file time, held in a UTC date-time so that
// reading its fields converts nothing (the writer takes only the fields);
// invalid where the C library has no answer. The C library's rules are the
// ones QDateTime's local time follows; the caller reads them once (tzset)
// instead of once per conversion.
QDateTime localWallClock(qint64 msecsSinceEpoch)
{
    const qint64 seconds = msecsSinceEpoch >= 0 ? msecsSinceEpoch / 1000 : -((999 - msecsSinceEpoch) / 1000);
    const time_t time = time_t(seconds);
    tm local{};
    if (qint64(time) != seconds || !localtime_r(&time, &local)) {
        return {};
    }
    const QDate date(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    const QTime clock(local.tm_hour, local.tm_min, local.tm_sec);
    if (!date.isValid() || !clock.isValid()) {
        return {};
    }
    const QDateTime earliest(QDate(1980, 1, 1), QTime(0, 0), Qt::UTC);
    const QDateTime latest(QDate(2107, 12, 31), QTime(23, 59, 58), Qt::UTC);
    const QDateTime wallClock(date, clock, Qt::UTC);
    return wallClock < earliest ? earliest : (wallClock > latest ? latest : wallClock);
}

} // namespace

quint32 ZipEntryInfo::unixPermissions() const
{
    return madeOnUnix(versionMadeBy) ? (externalAttributes >> 16) & 07777 : 0;
}

bool ZipEntryInfo::isReadable() const
{
    return !(flags & kFlagEncrypted) && (method == 0 || method == Z_DEFLATED);
}

// ---------------------------------------------------------------- reader
//
// The reader parses the archive itself rather than through minizip: minizip
// reads the central directory a byte at a time and walks it several times per
// entry, so one large extra field cost tens of thousands of reads per open.
// Here the end record, the central directory and each entry's local header
// are one read each, and entry data is streamed in bounded pieces.

namespace {

constexpr quint32 kLocalHeaderSignature = 0x04034b50;
constexpr quint32 kCentralHeaderSignature = 0x02014b50;
constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kZip64EndSignature = 0x06064b50;
constexpr quint32 kZip64LocatorSignature = 0x07064b50;
constexpr qsizetype kEndRecordSize = 22;
constexpr qsizetype kZip64LocatorSize = 20;
constexpr qsizetype kZip64EndSize = 56;
constexpr qsizetype kCentralHeaderSize = 46;
constexpr qsizetype kLocalHeaderSize = 30;
constexpr quint16 kZip64ExtraId = 0x0001;
// The whole central directory is read at once; a real one for the entry
// limit is a few MiB, so more than this is a damaged or hostile archive.
constexpr quint64 kMaxCentralDirectorySize = quint64(256) * 1024 * 1024;

quint16 le16(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<quint16>(u[0] | (u[1] << 8));
}

quint32 le32(const char *p)
{
    return static_cast<quint32>(le16(p)) | (static_cast<quint32>(le16(p + 2)) << 16);
}

quint64 le64(const char *p)
{
    return static_cast<quint64>(le32(p)) | (static_cast<quint64>(le32(p + 4)) << 32);
}

QDateTime fromDosTime(quint16 date, quint16 time)
{
    const QDate day(1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F);
    const QTime clock((time >> 11) & 0x1F, (time >> 5) & 0x3F, (time & 0x1F) * 2);
    return QDateTime(day.isValid() ? day : QDate(1980, 1, 1), clock.isValid() ? clock : QTime(0, 0));
}

// Names flagged UTF-8 must be UTF-8: replacing bad bytes would let two
// different names read the same. Unflagged names are UTF-8 when they are
// valid UTF-8 (many tools leave the flag off) and Latin-1 otherwise.
std::optional<QString> decodeRawEntryName(const QByteArray &raw, quint16 flags)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString utf8 = decoder.decode(raw);
    if (!decoder.hasError()) {
        return utf8;
    }
    if (flags & kFlagUtf8) {
        return std::nullopt;
    }
    return QString::fromLatin1(raw);
}

} // namespace

struct ZipReader::Impl {
    QString label;
    std::optional<QFile> file;
    QByteArray bytes; // the archive, when read from memory
    quint64 archiveSize = 0;
    quint64 dataEnd = 0; // where entry data must end: the central directory
    bool isOpen = false;
    QList<ZipEntryInfo> entries;
    QList<quint64> localOffsets;
    QList<quint32> crcs;

    [[noreturn]] void fail(const QString &reason) const
    {
        throw ZipError(QStringLiteral("Zip archive %1 is unreadable: %2").arg(label, reason));
    }

    // Up to `length` bytes at `offset`; fewer only at the end of the archive.
    QByteArray readAt(quint64 offset, quint64 length) const
    {
        if (offset >= archiveSize) {
            return {};
        }
        length = qMin(length, archiveSize - offset);
        if (!file) {
            return bytes.mid(static_cast<qsizetype>(offset), static_cast<qsizetype>(length));
        }
        QFile &device = const_cast<QFile &>(*file);
        if (!device.seek(static_cast<qint64>(offset))) {
            fail(QStringLiteral("read error"));
        }
        QByteArray out = device.read(static_cast<qint64>(length));
        if (out.size() != static_cast<qsizetype>(length)) {
            fail(QStringLiteral("read error"));
        }
        return out;
    }

    void open(const ZipLimits &limits)
    {
        isOpen = true;
        const quint64 tailSize = qMin<quint64>(archiveSize, kEndRecordSize + 0xFFFF);
        const quint64 tailStart = archiveSize - tailSize;
        const QByteArray tail = readAt(tailStart, tailSize);
        qsizetype end = -1;
        for (qsizetype at = tail.size() - kEndRecordSize; at >= 0; --at) {
            if (le32(tail.constData() + at) == kEndSignature) {
                end = at;
                break;
            }
        }
        if (end < 0) {
            fail(QStringLiteral("not a zip archive, or truncated"));
        }
        const char *record = tail.constData() + end;
        const quint64 endOffset = tailStart + static_cast<quint64>(end);
        if (le16(record + 4) != 0 || le16(record + 6) != 0 || le16(record + 8) != le16(record + 10)) {
            fail(QStringLiteral("archives split over several disks are not supported"));
        }
        quint64 declaredCount = le16(record + 10);
        quint64 directorySize = le32(record + 12);
        quint64 directoryOffset = le32(record + 16);
        quint64 directoryEnd = endOffset;
        if (declaredCount == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
            readZip64End(endOffset, declaredCount, directorySize, directoryOffset, directoryEnd);
        }
        if (directoryOffset > directoryEnd || directorySize > directoryEnd - directoryOffset) {
            fail(QStringLiteral("not a zip archive, or truncated"));
        }
        if (declaredCount > static_cast<quint64>(limits.maxEntries)) {
            throw ZipError(QStringLiteral("Zip archive %1 has too many entries (%2, at most %3 allowed)")
                               .arg(label)
                               .arg(declaredCount)
                               .arg(limits.maxEntries));
        }
        if (directorySize > kMaxCentralDirectorySize) {
            fail(QStringLiteral("the central directory is too large"));
        }
        dataEnd = directoryOffset;
        readCentralDirectory(readAt(directoryOffset, directorySize), static_cast<int>(declaredCount), limits);
    }

    void readZip64End(quint64 endOffset, quint64 &count, quint64 &size, quint64 &offset, quint64 &directoryEnd) const
    {
        if (endOffset < static_cast<quint64>(kZip64LocatorSize)) {
            fail(QStringLiteral("bad zip64 end record"));
        }
        const quint64 locatorOffset = endOffset - kZip64LocatorSize;
        const QByteArray locator = readAt(locatorOffset, kZip64LocatorSize);
        if (locator.size() != kZip64LocatorSize || le32(locator.constData()) != kZip64LocatorSignature) {
            fail(QStringLiteral("bad zip64 end record"));
        }
        const quint64 recordOffset = le64(locator.constData() + 8);
        if (recordOffset > locatorOffset || locatorOffset - recordOffset < static_cast<quint64>(kZip64EndSize)) {
            fail(QStringLiteral("bad zip64 end record"));
        }
        const QByteArray record = readAt(recordOffset, kZip64EndSize);
        if (le32(record.constData()) != kZip64EndSignature) {
            fail(QStringLiteral("bad zip64 end record"));
        }
        count = le64(record.constData() + 32);
        size = le64(record.constData() + 40);
        offset = le64(record.constData() + 48);
        directoryEnd = recordOffset;
    }

    void readCentralDirectory(const QByteArray &directory, int declaredCount, const ZipLimits &limits)
    {
        quint64 totalSize = 0;
        qsizetype at = 0;
        const char *data = directory.constData();
        while (entries.size() < declaredCount) {
            if (directory.size() - at < kCentralHeaderSize || le32(data + at) != kCentralHeaderSignature) {
                fail(QStringLiteral("the central directory lists %1 entries but holds %2")
                         .arg(declaredCount)
                         .arg(entries.size()));
            }
            const char *header = data + at;
            const qsizetype nameLength = le16(header + 28);
            const qsizetype extraLength = le16(header + 30);
            const qsizetype commentLength = le16(header + 32);
            const qsizetype recordLength = kCentralHeaderSize + nameLength + extraLength + commentLength;
            if (directory.size() - at < recordLength) {
                fail(QStringLiteral("bad central directory"));
            }
            ZipEntryInfo entry;
            entry.index = static_cast<int>(entries.size());
            entry.versionMadeBy = le16(header + 4);
            entry.flags = le16(header + 8);
            entry.method = le16(header + 10);
            entry.modified = fromDosTime(le16(header + 14), le16(header + 12));
            entry.compressedSize = le32(header + 20);
            entry.size = le32(header + 24);
            entry.externalAttributes = le32(header + 38);
            quint64 localOffset = le32(header + 42);
            const QByteArray rawName(header + kCentralHeaderSize, nameLength);
            readZip64Extra(QByteArrayView(header + kCentralHeaderSize + nameLength, extraLength), entry, localOffset);
            const std::optional<QString> name = decodeRawEntryName(rawName, entry.flags);
            if (!name) {
                fail(QStringLiteral("entry name %1 is flagged UTF-8 but is not UTF-8")
                         .arg(QString::fromUtf8(rawName.toPercentEncoding("/"))));
            }
            entry.name = *name;
            entry.type = entryType(entry.name, entry.versionMadeBy, entry.externalAttributes);
            if (entry.size > limits.maxTotalSize || totalSize + entry.size > limits.maxTotalSize) {
                throw ZipError(QStringLiteral("Zip archive %1 is too large: its entries unpack to more than %2 bytes")
                                   .arg(label)
                                   .arg(limits.maxTotalSize));
            }
            totalSize += entry.size;
            entries.append(entry);
            localOffsets.append(localOffset);
            crcs.append(le32(header + 16));
            at += recordLength;
        }
    }

    // The 64-bit sizes and offset of an entry whose 32-bit fields are full.
    void readZip64Extra(QByteArrayView extra, ZipEntryInfo &entry, quint64 &localOffset) const
    {
        const bool needed = entry.size == 0xFFFFFFFF || entry.compressedSize == 0xFFFFFFFF || localOffset == 0xFFFFFFFF;
        if (!needed) {
            return;
        }
        qsizetype at = 0;
        while (extra.size() - at >= 4) {
            const quint16 id = le16(extra.data() + at);
            const qsizetype length = le16(extra.data() + at + 2);
            if (extra.size() - at - 4 < length) {
                break;
            }
            if (id == kZip64ExtraId) {
                const char *field = extra.data() + at + 4;
                qsizetype left = length;
                const auto take = [&](quint64 &value) {
                    if (value != 0xFFFFFFFF) {
                        return;
                    }
                    if (left < 8) {
                        fail(QStringLiteral("bad zip64 extra field"));
                    }
                    value = le64(field);
                    field += 8;
                    left -= 8;
                };
                take(entry.size);
                take(entry.compressedSize);
                take(localOffset);
                return;
            }
            at += 4 + length;
        }
        fail(QStringLiteral("bad zip64 extra field"));
    }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ZipReader::ZipReader(ZipReader &&other) noexcept = default;
ZipReader &ZipReader::operator=(ZipReader &&other) noexcept = default;

ZipReader::~ZipReader()
{
    if (m_impl) {
        close();
    }
}

ZipReader ZipReader::openFile(const QString &path, const ZipLimits &limits)
{
    auto impl = std::make_unique<Impl>();
    impl->label = path;
    impl->file.emplace(path);
    // Unbuffered: every read is already one large, exact read.
    if (!impl->file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw ZipError(QStringLiteral("Cannot open zip archive %1: %2").arg(path, impl->file->errorString()));
    }
    impl->archiveSize = static_cast<quint64>(impl->file->size());
    impl->open(limits);
    return ZipReader(std::move(impl));
}

ZipReader ZipReader::openBytes(const QByteArray &bytes, const ZipLimits &limits)
{
    auto impl = std::make_unique<Impl>();
    impl->label = QStringLiteral("(in memory)");
    impl->bytes = bytes;
    impl->archiveSize = static_cast<quint64>(bytes.size());
    impl->open(limits);
    return ZipReader(std::move(impl));
}

const QList<ZipEntryInfo> &ZipReader::entries() const
{
    return m_impl->entries;
}

namespace {

// Inflates raw deflate data piece by piece.
class Inflater {
public:
    Inflater()
    {
        if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK) {
            throw ZipError(QStringLiteral("Cannot start inflating"));
        }
    }
    ~Inflater() { inflateEnd(&m_stream); }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Feeds `input`, giving the output to `sink` in pieces of at most
    // `output.size()`; returns true at the end of the deflate stream, and
    // a zlib error code below 0 through `error`.
    template <typename Sink>
    bool feed(QByteArrayView input, QByteArray &output, int &error, Sink &&sink)
    {
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
        m_stream.avail_in = static_cast<uInt>(input.size());
        for (;;) {
            m_stream.next_out = reinterpret_cast<Bytef *>(output.data());
            m_stream.avail_out = static_cast<uInt>(output.size());
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            const qsizetype produced = output.size() - static_cast<qsizetype>(m_stream.avail_out);
            if (produced > 0) {
                sink(QByteArrayView(output.constData(), produced));
            }
            if (result == Z_STREAM_END) {
                return true;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                error = result;
                return false;
            }
            if (m_stream.avail_in == 0 && m_stream.avail_out != 0) {
                return false;
            }
            if (result == Z_BUF_ERROR && produced == 0) {
                return false;
            }
        }
    }

private:
    z_stream m_stream{};
};

} // namespace

void ZipReader::readChunks(const ZipEntryInfo &entry, const std::function<void(QByteArrayView)> &sink)
{
    Impl &impl = *m_impl;
    if (!impl.isOpen) {
        throw ZipError(QStringLiteral("Zip archive %1 is closed").arg(impl.label));
    }
    if (entry.index < 0 || entry.index >= impl.entries.size() || impl.entries.at(entry.index).name != entry.name) {
        throw ZipError(QStringLiteral("Zip archive %1 has no entry %2").arg(impl.label, entry.name));
    }
    const ZipEntryInfo &known = impl.entries.at(entry.index);
    if (known.flags & kFlagEncrypted) {
        throw ZipUnsupportedEntryError(QStringLiteral("Zip entry %1 is encrypted").arg(known.name));
    }
    if (known.method != 0 && known.method != Z_DEFLATED) {
        throw ZipUnsupportedEntryError(
            QStringLiteral("Zip entry %1 uses unsupported compression method %2").arg(known.name).arg(known.method));
    }
    const auto corrupt = [&](const QString &reason) {
        return ZipError(QStringLiteral("Zip entry %1 in %2 is corrupt: %3").arg(known.name, impl.label, reason));
    };
    const quint64 localOffset = impl.localOffsets.at(entry.index);
    const QByteArray local = impl.readAt(localOffset, kLocalHeaderSize);
    if (local.size() != kLocalHeaderSize || le32(local.constData()) != kLocalHeaderSignature) {
        throw corrupt(QStringLiteral("bad local header"));
    }
    const quint64 dataStart = localOffset + kLocalHeaderSize + le16(local.constData() + 26) + le16(local.constData() + 28);
    if (dataStart > impl.dataEnd || known.compressedSize > impl.dataEnd - dataStart) {
        throw corrupt(QStringLiteral("its data runs past the end of the archive"));
    }

    quint64 total = 0;
    quint32 crc = static_cast<quint32>(crc32(0L, nullptr, 0));
    const auto deliver = [&](QByteArrayView piece) {
        total += static_cast<quint64>(piece.size());
        if (total > known.size) {
            throw ZipError(QStringLiteral("Zip entry %1 in %2 is larger than it declares").arg(known.name, impl.label));
        }
        crc = static_cast<quint32>(
            crc32(crc, reinterpret_cast<const Bytef *>(piece.data()), static_cast<uInt>(piece.size())));
        sink(piece);
    };

    std::optional<Inflater> inflater;
    QByteArray output;
    if (known.method == Z_DEFLATED) {
        inflater.emplace();
        output.resize(kChunkSize);
    }
    bool streamEnded = false;
    for (quint64 offset = 0; offset < known.compressedSize && !streamEnded;) {
        const QByteArray input = impl.readAt(dataStart + offset, qMin<quint64>(kChunkSize, known.compressedSize - offset));
        offset += static_cast<quint64>(input.size());
        if (!inflater) {
            deliver(input);
            continue;
        }
        int error = Z_OK;
        streamEnded = inflater->feed(input, output, error, deliver);
        if (error != Z_OK) {
            throw corrupt(QStringLiteral("bad deflate data"));
        }
    }
    if (inflater && !streamEnded && known.size > 0) {
        throw ZipError(QStringLiteral("Zip entry %1 in %2 is truncated").arg(known.name, impl.label));
    }
    if (total != known.size) {
        throw ZipError(QStringLiteral("Zip entry %1 in %2 is truncated").arg(known.name, impl.label));
    }
    if (crc != impl.crcs.at(entry.index)) {
        throw corrupt(describeZipError(UNZ_CRCERROR));
    }
}

QByteArray ZipReader::read(const ZipEntryInfo &entry)
{
    QByteArray content;
    content.reserve(static_cast<qsizetype>(qMin<quint64>(entry.size, quint64(1024) * 1024)));
    readChunks(entry, [&content](QByteArrayView piece) { content.append(piece); });
    return content;
}

void ZipReader::close()
{
    if (!m_impl) {
        return;
    }
    m_impl->isOpen = false;
    if (m_impl->file) {
        m_impl->file->close();
    }
    m_impl->bytes.clear();
}

// ---------------------------------------------------------------- writer

struct ZipWriter::Impl {
    QString label;
    std::optional<QSaveFile> file;
    std::optional<QBuffer> buffer;
    QByteArray bytes;
    std::optional<QuaZip> zip;
    bool finished = false;
    bool timeZoneRead = false;

    QDateTime entryTime(const ZipEntryOptions &options, std::optional<qint64> fileTimeMsecs)
    {
        if (fileTimeMsecs) {
            if (!timeZoneRead) {
                tzset();
                timeZoneRead = true;
            }
            const QDateTime wallClock = localWallClock(*fileTimeMsecs);
            return wallClock.isValid() ? wallClock
                                       : dosRange(QDateTime::fromMSecsSinceEpoch(*fileTimeMsecs).toLocalTime());
        }
        return dosRange(options.modified.isValid() ? options.modified.toLocalTime() : QDateTime::currentDateTime());
    }

    [[noreturn]] void fail(const QString &reason) const
    {
        throw ZipError(QStringLiteral("Cannot write zip archive %1: %2").arg(label, reason));
    }

    void open(QIODevice *device)
    {
        zip.emplace(device);
        zip->setAutoClose(false);
        zip->setUtf8Enabled(true);
        // Sizes go into the local headers; no data descriptors needed on a
        // seekable target.
        zip->setDataDescriptorWritingEnabled(false);
        if (!zip->open(QuaZip::mdCreate)) {
            fail(QStringLiteral("cannot start the archive (error %1)").arg(zip->getZipError()));
        }
    }

    void add(const QString &name, QByteArrayView data, const ZipEntryOptions &options, bool directory,
             std::optional<qint64> fileTimeMsecs = std::nullopt)
    {
        if (!zip || finished) {
            fail(QStringLiteral("the archive is already finished"));
        }
        QuaZipNewInfo info(name);
        info.dateTime = entryTime(options, fileTimeMsecs);
        const quint32 type = directory ? kUnixDirectory : kUnixRegular;
        info.externalAttr = ((type | (options.unixPermissions & 07777)) << 16) | (directory ? kDosDirectoryAttribute : 0);
        const int level = qBound(0, options.level, 9);
        const int method = (level == 0 || directory) ? 0 : Z_DEFLATED;
        QuaZipFile entry(&*zip);
        if (!entry.open(QIODevice::WriteOnly, info, nullptr, 0, method, level)) {
            fail(QStringLiteral("cannot add %1 (error %2)").arg(name).arg(entry.getZipError()));
        }
        qsizetype written = 0;
        while (written < data.size()) {
            const qsizetype piece = qMin<qsizetype>(data.size() - written, kChunkSize);
            if (entry.write(data.data() + written, piece) != piece) {
                entry.close();
                fail(QStringLiteral("cannot write %1 (error %2)").arg(name).arg(entry.getZipError()));
            }
            written += piece;
        }
        entry.close();
        if (entry.getZipError() != ZIP_OK) {
            fail(QStringLiteral("cannot finish %1 (error %2)").arg(name).arg(entry.getZipError()));
        }
    }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter &&other) noexcept = default;
ZipWriter &ZipWriter::operator=(ZipWriter &&other) noexcept = default;

ZipWriter::~ZipWriter()
{
    if (m_impl && !m_impl->finished) {
        if (m_impl->zip) {
            m_impl->zip->close();
        }
        if (m_impl->file) {
            m_impl->file->cancelWriting();
        }
    }
}

ZipWriter ZipWriter::toFile(const QString &path)
{
    auto impl = std::make_unique<Impl>();
    impl->label = path;
    impl->file.emplace(path);
    if (!impl->file->open(QIODevice::WriteOnly)) {
        throw ZipError(QStringLiteral("Cannot write zip archive %1: %2").arg(path, impl->file->errorString()));
    }
    impl->open(&*impl->file);
    return ZipWriter(std::move(impl));
}

ZipWriter ZipWriter::toMemory()
{
    auto impl = std::make_unique<Impl>();
    impl->label = QStringLiteral("(in memory)");
    impl->buffer.emplace(&impl->bytes);
    impl->buffer->open(QIODevice::WriteOnly);
    impl->open(&*impl->buffer);
    return ZipWriter(std::move(impl));
}

void ZipWriter::addFile(const QString &name, QByteArrayView data, const ZipEntryOptions &options)
{
    m_impl->add(name, data, options, false);
}

void ZipWriter::addFile(const QString &name, QByteArrayView data, const ZipEntryOptions &options, qint64 fileTimeMsecs)
{
    m_impl->add(name, data, options, false, fileTimeMsecs);
}

void ZipWriter::addDirectory(const QString &name, const ZipEntryOptions &options)
{
    QString folder = name;
    if (!folder.endsWith(QLatin1Char('/'))) {
        folder += QLatin1Char('/');
    }
    m_impl->add(folder, {}, options, true);
}

QByteArray ZipWriter::finish()
{
    Impl &impl = *m_impl;
    if (!impl.zip || impl.finished) {
        impl.fail(QStringLiteral("the archive is already finished"));
    }
    impl.zip->close();
    const int error = impl.zip->getZipError();
    impl.zip.reset();
    if (error != ZIP_OK) {
        impl.fail(QStringLiteral("cannot write the central directory (error %1)").arg(error));
    }
    impl.finished = true;
    if (impl.file) {
        if (!impl.file->commit()) {
            impl.fail(impl.file->errorString());
        }
        return {};
    }
    impl.buffer->close();
    return impl.bytes;
}

quint32 unixPermissionsOfFile(const QString &path)
{
    const QFileDevice::Permissions permissions = QFileInfo(path).permissions();
    quint32 bits = 0;
    const std::pair<QFileDevice::Permission, quint32> table[] = {
        {QFileDevice::ReadOwner, 0400}, {QFileDevice::WriteOwner, 0200}, {QFileDevice::ExeOwner, 0100},
        {QFileDevice::ReadGroup, 0040}, {QFileDevice::WriteGroup, 0020}, {QFileDevice::ExeGroup, 0010},
        {QFileDevice::ReadOther, 0004}, {QFileDevice::WriteOther, 0002}, {QFileDevice::ExeOther, 0001},
    };
    for (const auto &[flag, bit] : table) {
        if (permissions.testFlag(flag)) {
            bits |= bit;
        }
    }
    return bits;
}

} // namespace corvida
