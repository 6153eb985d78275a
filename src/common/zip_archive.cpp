#include "common/zip_archive.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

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

// Names without the UTF-8 flag arrive as raw bytes (the reader decodes them
// as Latin-1). Many tools write UTF-8 without setting the flag, so valid
// UTF-8 is taken as such and anything else stays Latin-1.
QString decodeEntryName(const QString &decoded, quint16 flags)
{
    if (flags & kFlagUtf8) {
        return decoded;
    }
    const QByteArray raw = decoded.toLatin1();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString utf8 = decoder.decode(raw);
    return decoder.hasError() ? decoded : utf8;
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

// The reader refuses an archive without entries (nothing but the end record),
// which is still a valid zip.
bool isEmptyArchive(QIODevice *device)
{
    constexpr qsizetype kEndRecordSize = 22;
    if (!device->seek(0)) {
        return false;
    }
    const QByteArray head = device->read(kEndRecordSize);
    if (head.size() != kEndRecordSize || !head.startsWith(QByteArray("PK\x05\x06", 4))) {
        return false;
    }
    const auto byteAt = [&](int i) { return static_cast<unsigned char>(head.at(i)); };
    const int entries = byteAt(10) | (byteAt(11) << 8);
    const int commentLength = byteAt(20) | (byteAt(21) << 8);
    return entries == 0 && device->size() == kEndRecordSize + commentLength;
}

// Zip times are MS-DOS times: 1980 to 2107 only.
QDateTime dosRange(const QDateTime &local)
{
    const QDateTime earliest(QDate(1980, 1, 1), QTime(0, 0));
    const QDateTime latest(QDate(2107, 12, 31), QTime(23, 59, 58));
    return local < earliest ? earliest : (local > latest ? latest : local);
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

struct ZipReader::Impl {
    QString label;
    std::optional<QFile> file;
    std::optional<QBuffer> buffer;
    QByteArray bytes;
    std::optional<QuaZip> zip;
    QList<ZipEntryInfo> entries;
    QList<unz64_file_pos> positions;

    [[noreturn]] void fail(const QString &reason) const
    {
        throw ZipError(QStringLiteral("Zip archive %1 is unreadable: %2").arg(label, reason));
    }

    void open(QIODevice *device, const ZipLimits &limits)
    {
        zip.emplace(device);
        zip->setAutoClose(false);
        // Raw bytes in, so that decodeEntryName can tell UTF-8 from the rest.
        zip->setFileNameCodec("ISO-8859-1");
        if (!zip->open(QuaZip::mdUnzip)) {
            zip.reset();
            if (isEmptyArchive(device)) {
                return;
            }
            fail(QStringLiteral("not a zip archive, or truncated"));
        }
        const int declaredCount = zip->getEntriesCount();
        if (declaredCount < 0) {
            fail(describeZipError(zip->getZipError()));
        }
        if (declaredCount > limits.maxEntries) {
            throw ZipError(QStringLiteral("Zip archive %1 has too many entries (%2, at most %3 allowed)")
                               .arg(label)
                               .arg(declaredCount)
                               .arg(limits.maxEntries));
        }
        quint64 totalSize = 0;
        for (bool more = zip->goToFirstFile(); more; more = zip->goToNextFile()) {
            QuaZipFileInfo64 info;
            if (!zip->getCurrentFileInfo(&info)) {
                fail(describeZipError(zip->getZipError()));
            }
            unz64_file_pos position{};
            if (unzGetFilePos64(zip->getUnzFile(), &position) != UNZ_OK) {
                fail(QStringLiteral("bad central directory"));
            }
            if (entries.size() >= limits.maxEntries) {
                throw ZipError(QStringLiteral("Zip archive %1 has too many entries (at most %2 allowed)")
                                   .arg(label)
                                   .arg(limits.maxEntries));
            }
            ZipEntryInfo entry;
            entry.index = static_cast<int>(entries.size());
            entry.flags = info.flags;
            entry.name = decodeEntryName(info.name, info.flags);
            entry.versionMadeBy = info.versionCreated;
            entry.externalAttributes = info.externalAttr;
            entry.type = entryType(entry.name, info.versionCreated, info.externalAttr);
            entry.size = info.uncompressedSize;
            entry.compressedSize = info.compressedSize;
            entry.method = info.method;
            entry.modified = info.dateTime;
            if (entry.size > limits.maxTotalSize || totalSize + entry.size > limits.maxTotalSize) {
                throw ZipError(QStringLiteral("Zip archive %1 is too large: its entries unpack to more than %2 bytes")
                                   .arg(label)
                                   .arg(limits.maxTotalSize));
            }
            totalSize += entry.size;
            entries.append(entry);
            positions.append(position);
        }
        const int error = zip->getZipError();
        if (error != UNZ_OK && error != UNZ_END_OF_LIST_OF_FILE) {
            fail(describeZipError(error));
        }
        if (entries.size() != declaredCount) {
            fail(QStringLiteral("the central directory lists %1 entries but holds %2")
                     .arg(declaredCount)
                     .arg(entries.size()));
        }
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
    if (!impl->file->open(QIODevice::ReadOnly)) {
        throw ZipError(QStringLiteral("Cannot open zip archive %1: %2").arg(path, impl->file->errorString()));
    }
    impl->open(&*impl->file, limits);
    return ZipReader(std::move(impl));
}

ZipReader ZipReader::openBytes(const QByteArray &bytes, const ZipLimits &limits)
{
    auto impl = std::make_unique<Impl>();
    impl->label = QStringLiteral("(in memory)");
    impl->bytes = bytes;
    impl->buffer.emplace(&impl->bytes);
    impl->buffer->open(QIODevice::ReadOnly);
    impl->open(&*impl->buffer, limits);
    return ZipReader(std::move(impl));
}

const QList<ZipEntryInfo> &ZipReader::entries() const
{
    return m_impl->entries;
}

void ZipReader::readChunks(const ZipEntryInfo &entry, const std::function<void(QByteArrayView)> &sink)
{
    Impl &impl = *m_impl;
    if (!impl.zip || !impl.zip->isOpen()) {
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
    unzFile unz = impl.zip->getUnzFile();
    unz64_file_pos position = impl.positions.at(entry.index);
    if (unzGoToFilePos64(unz, &position) != UNZ_OK || unzOpenCurrentFile(unz) != UNZ_OK) {
        throw ZipError(QStringLiteral("Zip entry %1 in %2 is corrupt").arg(known.name, impl.label));
    }
    bool open = true;
    auto closeEntry = [&]() -> int {
        open = false;
        return unzCloseCurrentFile(unz);
    };
    try {
        QByteArray chunk(kChunkSize, Qt::Uninitialized);
        quint64 total = 0;
        for (;;) {
            const int count = unzReadCurrentFile(unz, chunk.data(), static_cast<unsigned>(chunk.size()));
            if (count < 0) {
                throw ZipError(QStringLiteral("Zip entry %1 in %2 is corrupt: %3")
                                   .arg(known.name, impl.label, describeZipError(count)));
            }
            if (count == 0) {
                break;
            }
            total += static_cast<quint64>(count);
            if (total > known.size) {
                throw ZipError(QStringLiteral("Zip entry %1 in %2 is larger than it declares").arg(known.name, impl.label));
            }
            sink(QByteArrayView(chunk.constData(), count));
        }
        const int closed = closeEntry();
        if (closed != UNZ_OK) {
            throw ZipError(QStringLiteral("Zip entry %1 in %2 is corrupt: %3")
                               .arg(known.name, impl.label, describeZipError(closed)));
        }
        if (total != known.size) {
            throw ZipError(QStringLiteral("Zip entry %1 in %2 is truncated").arg(known.name, impl.label));
        }
    } catch (...) {
        if (open) {
            closeEntry();
        }
        throw;
    }
}

QByteArray ZipReader::read(const ZipEntryInfo &entry)
{
    QByteArray content;
    content.reserve(static_cast<qsizetype>(qMin<quint64>(entry.size, quint64(64) * 1024 * 1024)));
    readChunks(entry, [&content](QByteArrayView piece) { content.append(piece); });
    return content;
}

void ZipReader::close()
{
    if (!m_impl) {
        return;
    }
    if (m_impl->zip) {
        m_impl->zip->close();
        m_impl->zip.reset();
    }
    if (m_impl->file) {
        m_impl->file->close();
    }
    if (m_impl->buffer) {
        m_impl->buffer->close();
    }
}

// ---------------------------------------------------------------- writer

struct ZipWriter::Impl {
    QString label;
    std::optional<QSaveFile> file;
    std::optional<QBuffer> buffer;
    QByteArray bytes;
    std::optional<QuaZip> zip;
    bool finished = false;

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

    void add(const QString &name, QByteArrayView data, const ZipEntryOptions &options, bool directory)
    {
        if (!zip || finished) {
            fail(QStringLiteral("the archive is already finished"));
        }
        QuaZipNewInfo info(name);
        info.dateTime = dosRange(options.modified.isValid() ? options.modified.toLocalTime() : QDateTime::currentDateTime());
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
