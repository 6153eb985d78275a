#include "common/zip_archive.h"

#include "common/crc32.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <libdeflate.h>
#include <zlib.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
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
// A deflated entry up to this size is inflated in one call from one read of
// its data (libdeflate, about twice as fast as zlib's streaming inflate);
// larger ones stream through zlib in bounded pieces.
constexpr quint64 kWholeEntryBytes = 16 * 1024 * 1024;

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

    // Ready for the next entry, keeping the window already allocated.
    void reset()
    {
        if (inflateReset(&m_stream) != Z_OK) {
            throw ZipError(QStringLiteral("Cannot restart inflating"));
        }
    }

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

namespace {

// `length` bytes of `whole` from `from`, in the same buffer, which the piece
// keeps alive. Bytes `whole` does not own (raw data) are copied instead.
QByteArray sharedSlice(const QByteArray &whole, qsizetype from, qsizetype length)
{
    // A copy of the pointer is one more reference to the buffer, not a copy of it.
    QByteArray::DataPointer pointer = const_cast<QByteArray &>(whole).data_ptr();
    if (!pointer.isMutable()) {
        return QByteArray(whole.constData() + from, length);
    }
    pointer.setBegin(pointer.data() + from);
    pointer.size = length;
    return QByteArray(std::move(pointer));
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
    QList<quint16> nameLengths; // of the stored (raw) names
    // Kept from entry to entry: reading thousands of small entries sets up
    // no stream and allocates no buffer per entry.
    std::unique_ptr<Inflater> inflater;
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> decompressor{
        nullptr, libdeflate_free_decompressor};
    QByteArray input;
    QByteArray output;

    [[noreturn]] void fail(const QString &reason) const
    {
        throw ZipError(QStringLiteral("Zip archive %1 is unreadable: %2").arg(label, reason));
    }

    // Inflates an entry's data (`data`, its compressed size) into `output`,
    // which then holds exactly the declared size.
    template <typename Corrupt>
    void inflateWhole(const ZipEntryInfo &entry, const QByteArray &data, const Corrupt &corrupt)
    {
        output.resize(qsizetype(entry.size));
        if (entry.size == 0 && entry.compressedSize == 0) {
            return; // nothing stored for nothing
        }
        if (!decompressor) {
            decompressor.reset(libdeflate_alloc_decompressor());
            if (!decompressor) {
                throw ZipError(QStringLiteral("Cannot start inflating"));
            }
        }
        std::size_t consumed = 0;
        std::size_t produced = 0;
        const libdeflate_result result =
            libdeflate_deflate_decompress_ex(decompressor.get(), data.constData(), std::size_t(entry.compressedSize),
                                             output.data(), std::size_t(entry.size), &consumed, &produced);
        if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
            throw ZipError(QStringLiteral("Zip entry %1 in %2 is larger than it declares").arg(entry.name, label));
        }
        if (result != LIBDEFLATE_SUCCESS) {
            throw corrupt(QStringLiteral("bad deflate data"));
        }
        if (produced != entry.size) {
            throw ZipError(QStringLiteral("Zip entry %1 in %2 is truncated").arg(entry.name, label));
        }
    }

    // Up to `length` bytes at `offset` into `into`; fewer only at the end of
    // the archive. One system call for a file, whatever was read before.
    void readInto(quint64 offset, quint64 length, QByteArray &into) const
    {
        length = offset >= archiveSize ? 0 : qMin(length, archiveSize - offset);
        into.resize(static_cast<qsizetype>(length));
        if (length == 0) {
            return;
        }
        if (!file) {
            std::memcpy(into.data(), bytes.constData() + offset, length);
            return;
        }
        const int handle = file->handle();
        quint64 filled = 0;
        while (filled < length) {
            const ssize_t got = ::pread(handle, into.data() + filled, length - filled, off_t(offset + filled));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                fail(QStringLiteral("read error"));
            }
            filled += quint64(got);
        }
    }

    QByteArray readAt(quint64 offset, quint64 length) const
    {
        QByteArray out;
        readInto(offset, length, out);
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
        const bool saturated = directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF;
        // Exactly 65,535 entries fill the count without needing ZIP64 records,
        // and writers (ours among them) then leave them out.
        if (saturated || (declaredCount == 0xFFFF && hasZip64Locator(endOffset))) {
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

    // The reader's own record of `entry`, once it is known to be one this
    // reader can give.
    const ZipEntryInfo &readableEntry(const ZipEntryInfo &entry) const
    {
        if (!isOpen) {
            throw ZipError(QStringLiteral("Zip archive %1 is closed").arg(label));
        }
        if (entry.index < 0 || entry.index >= entries.size() || entries.at(entry.index).name != entry.name) {
            throw ZipError(QStringLiteral("Zip archive %1 has no entry %2").arg(label, entry.name));
        }
        const ZipEntryInfo &known = entries.at(entry.index);
        if (known.flags & kFlagEncrypted) {
            throw ZipUnsupportedEntryError(QStringLiteral("Zip entry %1 is encrypted").arg(known.name));
        }
        if (known.method != 0 && known.method != Z_DEFLATED) {
            throw ZipUnsupportedEntryError(
                QStringLiteral("Zip entry %1 uses unsupported compression method %2").arg(known.name).arg(known.method));
        }
        return known;
    }

    // A stored entry whole, checked as the piecewise read checks it, with one
    // copy of its bytes and no buffer between: a pack of hundreds of small
    // stored zips is read at close to the speed of copying it. Entries of a
    // file larger than kWholeEntryBytes are left to the piecewise read, which
    // holds no second copy of them.
    std::optional<QByteArray> readStoredWhole(const ZipEntryInfo &known, bool shareBuffer = false)
    {
        if (known.method != 0 || (file && known.compressedSize > kWholeEntryBytes)) {
            return std::nullopt;
        }
        const auto corrupt = [&](const QString &reason) {
            return ZipError(QStringLiteral("Zip entry %1 in %2 is corrupt: %3").arg(known.name, label, reason));
        };
        const quint64 localOffset = localOffsets.at(known.index);
        const char *at = nullptr;
        quint64 available = 0;
        if (file) {
            constexpr quint64 kExtraRoom = 64;
            readInto(localOffset, kLocalHeaderSize + nameLengths.at(known.index) + kExtraRoom + known.compressedSize,
                     input);
            at = input.constData();
            available = quint64(input.size());
        } else if (localOffset < archiveSize) {
            at = bytes.constData() + localOffset;
            available = archiveSize - localOffset;
        }
        if (available < quint64(kLocalHeaderSize) || le32(at) != kLocalHeaderSignature) {
            throw corrupt(QStringLiteral("bad local header"));
        }
        const quint64 headerSize = kLocalHeaderSize + le16(at + 26) + le16(at + 28);
        const quint64 dataStart = localOffset + headerSize;
        if (dataStart > dataEnd || known.compressedSize > dataEnd - dataStart) {
            throw corrupt(QStringLiteral("its data runs past the end of the archive"));
        }
        if (known.compressedSize > known.size) {
            throw ZipError(QStringLiteral("Zip entry %1 in %2 is larger than it declares").arg(known.name, label));
        }
        if (known.compressedSize < known.size) {
            throw ZipError(QStringLiteral("Zip entry %1 in %2 is truncated").arg(known.name, label));
        }
        QByteArray content;
        if (!file) {
            content = shareBuffer ? sharedSlice(bytes, qsizetype(dataStart), qsizetype(known.size))
                                  : QByteArray(at + headerSize, qsizetype(known.size));
        } else if (available >= headerSize + known.size) {
            content = QByteArray(at + headerSize, qsizetype(known.size));
        } else {
            readInto(dataStart, known.size, content); // a longer header than the central one
        }
        if (fastCrc32(0, content.constData(), std::size_t(content.size())) != crcs.at(known.index)) {
            throw corrupt(QStringLiteral("checksum mismatch"));
        }
        return content;
    }

    bool hasZip64Locator(quint64 endOffset) const
    {
        return endOffset >= static_cast<quint64>(kZip64LocatorSize)
            && le32(readAt(endOffset - kZip64LocatorSize, 4).constData()) == kZip64LocatorSignature;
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
        // Entries of one archive mostly share a few times (a pack of stored
        // zips shares one), and a local time costs a look at the time-zone
        // rules: each distinct time in a row is converted once.
        quint32 lastDosTime = 0;
        QDateTime lastModified;
        // Room for every record the directory's bytes can hold, whatever
        // count the end record claims.
        const qsizetype room = qMin<qsizetype>(declaredCount, directory.size() / kCentralHeaderSize);
        entries.reserve(room);
        localOffsets.reserve(room);
        crcs.reserve(room);
        nameLengths.reserve(room);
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
            const quint32 dosTime = le32(header + 12);
            if (lastModified.isNull() || dosTime != lastDosTime) {
                lastModified = fromDosTime(le16(header + 14), le16(header + 12));
                lastDosTime = dosTime;
            }
            entry.modified = lastModified;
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
            nameLengths.append(quint16(nameLength));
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

void ZipReader::readChunks(const ZipEntryInfo &entry, const std::function<void(QByteArrayView)> &sink)
{
    Impl &impl = *m_impl;
    const ZipEntryInfo &known = impl.readableEntry(entry);
    const auto corrupt = [&](const QString &reason) {
        return ZipError(QStringLiteral("Zip entry %1 in %2 is corrupt: %3").arg(known.name, impl.label, reason));
    };
    const bool whole =
        known.method == Z_DEFLATED && known.size <= kWholeEntryBytes && known.compressedSize <= kWholeEntryBytes;
    // The local header and the first piece of data (all of it, for an entry
    // inflated whole) come in one read, sized for a header like the central
    // one plus room for a short extra field.
    constexpr quint64 kExtraRoom = 64;
    const quint64 localOffset = impl.localOffsets.at(entry.index);
    QByteArray &input = impl.input;
    const quint64 firstRead = kLocalHeaderSize + impl.nameLengths.at(entry.index) + kExtraRoom + known.compressedSize;
    impl.readInto(localOffset, whole ? firstRead : qMin<quint64>(kChunkSize, firstRead), input);
    if (input.size() < kLocalHeaderSize || le32(input.constData()) != kLocalHeaderSignature) {
        throw corrupt(QStringLiteral("bad local header"));
    }
    const quint64 headerSize = kLocalHeaderSize + le16(input.constData() + 26) + le16(input.constData() + 28);
    const quint64 dataStart = localOffset + headerSize;
    if (dataStart > impl.dataEnd || known.compressedSize > impl.dataEnd - dataStart) {
        throw corrupt(QStringLiteral("its data runs past the end of the archive"));
    }
    if (whole) {
        if (quint64(input.size()) < headerSize + known.compressedSize) {
            impl.readInto(dataStart, known.compressedSize, input); // a longer header than the central one
        } else {
            input.remove(0, qsizetype(headerSize));
        }
        impl.inflateWhole(known, input, corrupt);
        const quint32 crc = fastCrc32(0, impl.output.constData(), std::size_t(impl.output.size()));
        if (crc != impl.crcs.at(entry.index)) {
            throw corrupt(QStringLiteral("checksum mismatch"));
        }
        for (qsizetype at = 0; at < impl.output.size(); at += kChunkSize) {
            sink(QByteArrayView(impl.output).sliced(at, qMin<qsizetype>(kChunkSize, impl.output.size() - at)));
        }
        return;
    }

    quint64 total = 0;
    quint32 crc = 0;
    const auto deliver = [&](QByteArrayView piece) {
        total += static_cast<quint64>(piece.size());
        if (total > known.size) {
            throw ZipError(QStringLiteral("Zip entry %1 in %2 is larger than it declares").arg(known.name, impl.label));
        }
        crc = fastCrc32(crc, piece.data(), std::size_t(piece.size()));
        sink(piece);
    };

    const bool inflating = known.method == Z_DEFLATED;
    if (inflating) {
        if (!impl.inflater) {
            impl.inflater = std::make_unique<Inflater>();
        } else {
            impl.inflater->reset();
        }
        impl.output.resize(kChunkSize);
    }
    bool streamEnded = false;
    // What the first read holds past the header, then one read per piece.
    quint64 offset = 0;
    QByteArrayView piece;
    if (quint64(input.size()) > headerSize) {
        piece = QByteArrayView(input).sliced(qsizetype(headerSize));
        piece = piece.first(qsizetype(qMin<quint64>(quint64(piece.size()), known.compressedSize)));
    }
    while (offset < known.compressedSize && !streamEnded) {
        if (piece.isEmpty()) {
            impl.readInto(dataStart + offset, qMin<quint64>(kChunkSize, known.compressedSize - offset), input);
            if (input.isEmpty()) {
                break;
            }
            piece = input;
        }
        offset += static_cast<quint64>(piece.size());
        if (!inflating) {
            deliver(piece);
        } else {
            int error = Z_OK;
            streamEnded = impl.inflater->feed(piece, impl.output, error, deliver);
            if (error != Z_OK) {
                throw corrupt(QStringLiteral("bad deflate data"));
            }
        }
        piece = {};
    }
    if (inflating && !streamEnded && known.size > 0) {
        throw ZipError(QStringLiteral("Zip entry %1 in %2 is truncated").arg(known.name, impl.label));
    }
    if (total != known.size) {
        throw ZipError(QStringLiteral("Zip entry %1 in %2 is truncated").arg(known.name, impl.label));
    }
    if (crc != impl.crcs.at(entry.index)) {
        throw corrupt(QStringLiteral("checksum mismatch"));
    }
}

QByteArray ZipReader::read(const ZipEntryInfo &entry)
{
    if (std::optional<QByteArray> stored = m_impl->readStoredWhole(m_impl->readableEntry(entry))) {
        return *std::move(stored);
    }
    QByteArray content;
    content.reserve(static_cast<qsizetype>(qMin<quint64>(entry.size, kWholeEntryBytes)));
    readChunks(entry, [&content](QByteArrayView piece) { content.append(piece); });
    return content;
}

QByteArray ZipReader::readShared(const ZipEntryInfo &entry)
{
    if (std::optional<QByteArray> stored = m_impl->readStoredWhole(m_impl->readableEntry(entry), true)) {
        return *std::move(stored);
    }
    return read(entry);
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

ZipReader ZipReader::duplicate() const
{
    const Impl &from = *m_impl;
    if (!from.isOpen) {
        throw ZipError(QStringLiteral("Zip archive %1 is closed").arg(from.label));
    }
    auto impl = std::make_unique<Impl>();
    impl->label = from.label;
    impl->bytes = from.bytes;
    impl->archiveSize = from.archiveSize;
    impl->dataEnd = from.dataEnd;
    impl->isOpen = true;
    impl->entries = from.entries;
    impl->localOffsets = from.localOffsets;
    impl->crcs = from.crcs;
    impl->nameLengths = from.nameLengths;
    if (from.file) {
        impl->file.emplace(from.file->fileName());
        if (!impl->file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            throw ZipError(
                QStringLiteral("Cannot open zip archive %1: %2").arg(from.label, impl->file->errorString()));
        }
    }
    return ZipReader(std::move(impl));
}

// ---------------------------------------------------------------- prefetcher

struct ZipPrefetcher::Shared {
    struct Slot {
        std::optional<QByteArray> content;
        std::exception_ptr error;
        bool done = false;
    };

    QList<ZipEntryInfo> entries;
    quint64 maxEntryBytes = 0;
    qsizetype window = 0; // how far ahead of the caller the helpers may go
    std::mutex mutex;
    std::condition_variable decoded;
    std::condition_variable taken;
    std::vector<Slot> pending; // entry i waits in pending[i % window]
    qsizetype nextToDecode = 0;
    qsizetype nextToTake = 0;
    bool stopping = false;

    void help(ZipReader &zip)
    {
        for (;;) {
            qsizetype index = 0;
            {
                std::unique_lock lock(mutex);
                taken.wait(lock, [this] {
                    return stopping || nextToDecode >= entries.size() || nextToDecode < nextToTake + window;
                });
                if (stopping || nextToDecode >= entries.size()) {
                    return;
                }
                index = nextToDecode++;
            }
            Slot slot;
            const ZipEntryInfo &entry = entries.at(index);
            if (entry.size <= maxEntryBytes) {
                try {
                    slot.content = zip.read(entry);
                } catch (...) {
                    slot.error = std::current_exception();
                }
            }
            slot.done = true;
            {
                const std::lock_guard lock(mutex);
                pending[std::size_t(index % window)] = std::move(slot);
            }
            decoded.notify_all();
        }
    }
};

ZipPrefetcher::ZipPrefetcher(const ZipReader &zip, QList<ZipEntryInfo> entries, int helpers, quint64 maxEntryBytes)
    : m_shared(std::make_shared<Shared>())
{
    helpers = qMax(1, helpers);
    m_shared->entries = std::move(entries);
    m_shared->maxEntryBytes = maxEntryBytes;
    m_shared->window = 4 * helpers + 8;
    m_shared->pending.resize(std::size_t(m_shared->window));
    // Every reader is open before the first helper starts.
    std::vector<std::shared_ptr<ZipReader>> readers;
    for (int i = 0; i < helpers && i < m_shared->entries.size(); ++i) {
        readers.push_back(std::make_shared<ZipReader>(zip.duplicate()));
    }
    try {
        for (const std::shared_ptr<ZipReader> &reader : readers) {
            m_helpers.emplace_back([shared = m_shared, reader] { shared->help(*reader); });
        }
    } catch (...) {
        stop();
        throw;
    }
}

ZipPrefetcher::~ZipPrefetcher()
{
    stop();
}

void ZipPrefetcher::stop()
{
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->taken.notify_all();
    for (std::thread &helper : m_helpers) {
        helper.join();
    }
    m_helpers.clear();
}

std::optional<QByteArray> ZipPrefetcher::next()
{
    Shared &shared = *m_shared;
    std::unique_lock lock(shared.mutex);
    if (shared.nextToTake >= shared.entries.size()) {
        throw ZipError(QStringLiteral("No entry is left to prefetch"));
    }
    Shared::Slot &slot = shared.pending[std::size_t(shared.nextToTake % shared.window)];
    shared.decoded.wait(lock, [&slot] { return slot.done; });
    Shared::Slot taken = std::move(slot);
    slot = {};
    ++shared.nextToTake;
    lock.unlock();
    shared.taken.notify_all();
    if (taken.error) {
        std::rethrow_exception(taken.error);
    }
    return std::move(taken.content);
}

// ---------------------------------------------------------------- writer
//
// The writer lays out every record itself. Its archives are byte for byte
// what the minizip-based writer before it made (the prepared upload bundles
// are compared by their byte hash, so the same entries must keep giving the
// same bytes): version 63 in local headers, made by Unix 3.0, no extra
// fields, no data descriptors, the deflate level in the flag bits, the text
// bit of the internal attributes as zlib detects it, ZIP64 end records past
// 65,535 entries. Each entry is compressed whole into a buffer the writer
// keeps, with one zlib stream per level reset between entries, and the
// output leaves in large writes: a course of thousands of small files costs
// no stream set-up, no allocation and no system call per file.

namespace {

constexpr quint16 kMadeByUnix30 = 0x031E;
constexpr quint16 kLocalVersionUtf8 = 63;
constexpr quint16 kVersionStored = 10;
constexpr quint16 kVersionDeflated = 20;
constexpr quint16 kZip64EndVersionMadeBy = 45;
constexpr quint16 kZip64EndVersionNeeded = 63;
constexpr quint32 kZip32Limit = 0xFFFFFFFF;
constexpr qsizetype kWriteBufferSize = 1024 * 1024;

void put16(QByteArray &out, quint32 value)
{
    const char bytes[2] = {char(value & 0xFF), char((value >> 8) & 0xFF)};
    out.append(bytes, 2);
}

void put32(QByteArray &out, quint32 value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

void put64(QByteArray &out, quint64 value)
{
    put32(out, quint32(value & 0xFFFFFFFF));
    put32(out, quint32(value >> 32));
}

quint32 dosDateTime(const QDateTime &time)
{
    const QDate date = time.date();
    const QTime clock = time.time();
    const quint32 year = quint32(date.year() >= 1980 ? date.year() - 1980 : 0);
    const quint32 day = quint32(date.day()) + 32 * quint32(date.month()) + 512 * year;
    const quint32 seconds = quint32(clock.second() / 2) + 32 * quint32(clock.minute()) + 2048 * quint32(clock.hour());
    return (day << 16) | seconds;
}

// The general purpose bits that tell which deflate level an entry used.
quint16 levelFlags(int level)
{
    switch (level) {
    case 1:
        return 6;
    case 2:
        return 4;
    case 8:
    case 9:
        return 2;
    default:
        return 0;
    }
}

// A raw deflate stream at one level, reset for each entry.
class Deflater {
public:
    explicit Deflater(int level)
    {
        if (deflateInit2(&m_stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw ZipError(QStringLiteral("Cannot start deflating"));
        }
    }
    ~Deflater() { deflateEnd(&m_stream); }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    // Deflates `data` whole into `output` (grown as needed); gives the
    // compressed size and whether zlib judged the data to be text.
    qsizetype deflateAll(QByteArrayView data, QByteArray &output, bool &isText)
    {
        if (deflateReset(&m_stream) != Z_OK) {
            throw ZipError(QStringLiteral("Cannot restart deflating"));
        }
        const auto bound = qsizetype(deflateBound(&m_stream, uLong(data.size())));
        if (output.size() < bound) {
            output.resize(bound);
        }
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
        m_stream.avail_in = uInt(data.size());
        m_stream.next_out = reinterpret_cast<Bytef *>(output.data());
        m_stream.avail_out = uInt(output.size());
        for (;;) {
            const int result = deflate(&m_stream, Z_FINISH);
            if (result == Z_STREAM_END) {
                break;
            }
            if ((result != Z_OK && result != Z_BUF_ERROR) || m_stream.avail_out != 0) {
                throw ZipError(QStringLiteral("Deflating failed (error %1)").arg(result));
            }
            const qsizetype used = output.size();
            output.resize(used * 2);
            m_stream.next_out = reinterpret_cast<Bytef *>(output.data() + used);
            m_stream.avail_out = uInt(output.size() - used);
        }
        isText = m_stream.data_type == Z_TEXT;
        return qsizetype(m_stream.total_out);
    }

private:
    z_stream m_stream{};
};

} // namespace

struct ZipWriter::Impl {
    QString label;
    std::optional<QSaveFile> file;
    QByteArray bytes;   // the archive, when written to memory
    QByteArray pending; // bytes for the file not yet written
    quint64 offset = 0; // size of the archive so far
    QByteArray central;
    quint64 entryCount = 0;
    std::array<std::unique_ptr<Deflater>, 10> deflaters;
    QByteArray compressed;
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

        void flushPending()
    {
        if (file && !pending.isEmpty()) {
            if (file->write(pending) != pending.size()) {
                fail(file->errorString());
            }
            pending.resize(0);
        }
    }

    // Appends to the archive: to memory, or through the write buffer, with
    // pieces as large as the buffer going straight to the file.
    void output(QByteArrayView data)
    {
        offset += quint64(data.size());
        if (!file) {
            bytes.append(data);
            return;
        }
        if (pending.size() + data.size() > kWriteBufferSize) {
            flushPending();
        }
        if (data.size() >= kWriteBufferSize) {
            if (file->write(data.data(), data.size()) != data.size()) {
                fail(file->errorString());
            }
            return;
        }
        pending.append(data);
    }

    void add(const QString &name, QByteArrayView data, const ZipEntryOptions &options, bool directory,
             std::optional<qint64> fileTimeMsecs = std::nullopt)
    {
        if (finished) {
            fail(QStringLiteral("the archive is already finished"));
        }
        QByteArray rawName = name.toUtf8();
        // Names end at a NUL, as C strings do.
        if (const qsizetype nul = rawName.indexOf('\0'); nul >= 0) {
            rawName.truncate(nul);
        }
        if (rawName.size() > 0xFFFF) {
            fail(QStringLiteral("the entry name %1 is too long").arg(name));
        }
        const quint32 time = dosDateTime(entryTime(options, fileTimeMsecs));
        const quint32 type = directory ? kUnixDirectory : kUnixRegular;
        const quint32 externalAttributes =
            ((type | (options.unixPermissions & 07777)) << 16) | (directory ? kDosDirectoryAttribute : 0);
        const int level = qBound(0, options.level, 9);
        const quint16 method = (level == 0 || directory) ? 0 : Z_DEFLATED;
        const quint16 flags = kFlagUtf8 | levelFlags(level);

        const quint32 crc = quint32(crc32_z(crc32_z(0L, nullptr, 0), reinterpret_cast<const Bytef *>(data.data()),
                                            z_size_t(data.size())));
        QByteArrayView stored = data;
        bool isText = false;
        if (method == Z_DEFLATED) {
            if (quint64(data.size()) >= kZip32Limit) {
                fail(QStringLiteral("the entry %1 is 4 GiB or more").arg(name));
            }
            std::unique_ptr<Deflater> &deflater = deflaters[std::size_t(level)];
            if (!deflater) {
                deflater = std::make_unique<Deflater>(level);
            }
            stored = QByteArrayView(compressed.constData(), deflater->deflateAll(data, compressed, isText));
        }
        const quint64 localOffset = offset;
        if (quint64(data.size()) >= kZip32Limit || quint64(stored.size()) >= kZip32Limit
            || localOffset >= kZip32Limit) {
            fail(QStringLiteral("the archive would reach 4 GiB"));
        }

        QByteArray header;
        header.reserve(kLocalHeaderSize + rawName.size());
        put32(header, kLocalHeaderSignature);
        put16(header, kLocalVersionUtf8);
        put16(header, flags);
        put16(header, method);
        put32(header, time);
        put32(header, crc);
        put32(header, quint32(stored.size()));
        put32(header, quint32(data.size()));
        put16(header, quint32(rawName.size()));
        put16(header, 0);
        header.append(rawName);
        output(header);
        output(stored);

        put32(central, kCentralHeaderSignature);
        put16(central, kMadeByUnix30);
        put16(central, method == 0 ? kVersionStored : kVersionDeflated);
        put16(central, flags);
        put16(central, method);
        put32(central, time);
        put32(central, crc);
        put32(central, quint32(stored.size()));
        put32(central, quint32(data.size()));
        put16(central, quint32(rawName.size()));
        put16(central, 0); // extra field
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, isText ? 1 : 0);
        put32(central, externalAttributes);
        put32(central, quint32(localOffset));
        central.append(rawName);
        ++entryCount;
    }

    void writeEnd()
    {
        const quint64 directoryOffset = offset;
        output(central);
        const quint64 directorySize = quint64(central.size());
        QByteArray end;
        if (entryCount > 0xFFFF) {
            const quint64 zip64EndOffset = offset;
            put32(end, kZip64EndSignature);
            put64(end, kZip64EndSize - 12);
            put16(end, kZip64EndVersionMadeBy);
            put16(end, kZip64EndVersionNeeded);
            put32(end, 0);
            put32(end, 0);
            put64(end, entryCount);
            put64(end, entryCount);
            put64(end, directorySize);
            put64(end, directoryOffset);
            put32(end, kZip64LocatorSignature);
            put32(end, 0);
            put64(end, zip64EndOffset);
            put32(end, 1);
        }
        const quint32 shortCount = entryCount >= 0xFFFF ? 0xFFFF : quint32(entryCount);
        put32(end, kEndSignature);
        put16(end, 0);
        put16(end, 0);
        put16(end, shortCount);
        put16(end, shortCount);
        put32(end, quint32(directorySize));
        put32(end, quint32(directoryOffset));
        put16(end, 0); // comment
        output(end);
        flushPending();
    }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter &&other) noexcept = default;
ZipWriter &ZipWriter::operator=(ZipWriter &&other) noexcept = default;

ZipWriter::~ZipWriter()
{
    if (m_impl && !m_impl->finished && m_impl->file) {
        m_impl->file->cancelWriting();
    }
}

ZipWriter ZipWriter::toFile(const QString &path)
{
    auto impl = std::make_unique<Impl>();
    impl->label = path;
    impl->file.emplace(path);
    // Unbuffered: the writer gathers its own large writes.
    if (!impl->file->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        throw ZipError(QStringLiteral("Cannot write zip archive %1: %2").arg(path, impl->file->errorString()));
    }
    impl->pending.reserve(kWriteBufferSize);
    return ZipWriter(std::move(impl));
}

ZipWriter ZipWriter::toMemory()
{
    auto impl = std::make_unique<Impl>();
    impl->label = QStringLiteral("(in memory)");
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
    if (impl.finished) {
        impl.fail(QStringLiteral("the archive is already finished"));
    }
    impl.writeEnd();
    impl.finished = true;
    if (impl.file) {
        if (!impl.file->commit()) {
            impl.fail(impl.file->errorString());
        }
        return {};
    }
    return std::exchange(impl.bytes, {});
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
