/*
 * Builds zip archives byte by byte so that tests can put false or unusual values in the headers.
 * The raw* helpers fill in an entry, and buildRawZip writes each entry's local header and content
 * to the output while collecting the matching central directory records in a second buffer. That
 * buffer and the end record are appended last, since they need the final offsets and sizes. File
 * helpers throw std::runtime_error when a file cannot be opened, or when a write falls short.
 */
#include "support/raw_zip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zlib.h>

#include <stdexcept>

namespace corvida::test {

namespace {

// Zip fields are little-endian, so the low byte goes first: 0x0403 becomes 03 04. Bits above the
// lowest 16 are dropped.
void put16(QByteArray &out, quint32 value)
{
    out.append(static_cast<char>(value & 0xFF));
    out.append(static_cast<char>((value >> 8) & 0xFF));
}

void put32(QByteArray &out, quint32 value)
{
    put16(out, value & 0xFFFF);
    put16(out, (value >> 16) & 0xFFFF);
}

// A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below: 0 + 32
// + 1 = 33 is 1 January 1980. A fixed date keeps the output the same from run to run.
constexpr quint16 kDosDate1980 = (0 << 9) | (1 << 5) | 1;

} // namespace

RawZipEntry rawFile(const QString &name, const QByteArray &data)
{
    RawZipEntry entry;
    entry.name = name.toUtf8();
    entry.data = data;
    return entry;
}

RawZipEntry rawDirectory(const QString &name)
{
    RawZipEntry entry;
    entry.name = name.toUtf8();
    // The upper 16 bits carry the Unix mode, here a directory with 755 permissions, and 0x10 is
    // the DOS directory flag.
    entry.externalAttributes = (0040755u << 16) | 0x10;
    return entry;
}

RawZipEntry rawSymlink(const QString &name, const QByteArray &target)
{
    RawZipEntry entry;
    entry.name = name.toUtf8();
    entry.data = target;
    // The mode marks a symbolic link, whose target is stored as the entry's content.
    entry.externalAttributes = 0120777u << 16;
    return entry;
}

RawZipEntry rawDevice(const QString &name)
{
    RawZipEntry entry;
    entry.name = name.toUtf8();
    entry.externalAttributes = 0020644u << 16;
    return entry;
}

QByteArray rawDeflate(const QByteArray &data, int level)
{
    z_stream stream{};
    // Negative window bits ask zlib for a raw stream without header or checksum, which is the form
    // a zip entry holds.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound gives the largest possible result, so a single deflate call with Z_FINISH can
    // complete; the buffer is then cut to the bytes produced.
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    out.resize(static_cast<qsizetype>(stream.total_out));
    return out;
}

quint32 crc32Of(const QByteArray &data)
{
    return static_cast<quint32>(
        crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), static_cast<uInt>(data.size())));
}

QByteArray buildRawZip(const QList<RawZipEntry> &entries)
{
    QByteArray out;
    QByteArray central;
    for (const RawZipEntry &entry : entries) {
        // A given payload is written untouched, while the method still follows the deflate flag
        // and the CRC and size still come from data unless overridden. That is how content and
        // headers can be made to disagree.
        const QByteArray payload = entry.payload ? *entry.payload : (entry.deflate ? rawDeflate(entry.data) : entry.data);
        const quint16 method = entry.deflate ? 8 : 0;
        const quint32 crc = entry.crc ? *entry.crc : crc32Of(entry.data);
        // The field has 32 bits, so a larger declared size is truncated: 0x100000005 is written as
        // 5.
        const quint32 size = static_cast<quint32>(entry.declaredSize ? *entry.declaredSize : quint64(entry.data.size()));
        // Must be taken before the local header is appended, as the central record points at its
        // start. After a first stored entry named "a" with 3 bytes and no extra field, the second
        // offset is 30 + 1 + 3 = 34.
        const quint32 offset = static_cast<quint32>(out.size());

        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, entry.flags);
        put16(out, method);
        put16(out, 0);
        put16(out, kDosDate1980);
        put32(out, crc);
        put32(out, static_cast<quint32>(payload.size()));
        put32(out, size);
        put16(out, static_cast<quint32>(entry.name.size()));
        put16(out, static_cast<quint32>(entry.localExtra.size()));
        out += entry.name;
        out += entry.localExtra;
        out += payload;

        put32(central, 0x02014b50);
        put16(central, entry.versionMadeBy);
        put16(central, 20);
        put16(central, entry.flags);
        put16(central, method);
        put16(central, 0);
        put16(central, kDosDate1980);
        put32(central, crc);
        put32(central, static_cast<quint32>(payload.size()));
        put32(central, size);
        put16(central, static_cast<quint32>(entry.name.size()));
        put16(central, static_cast<quint32>(entry.centralExtra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, entry.externalAttributes);
        put32(central, offset);
        central += entry.name;
        central += entry.centralExtra;
    }
    // With no entries, both the central size and this offset are 0, and the archive is just the
    // 22-byte end record.
    const quint32 centralOffset = static_cast<quint32>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<quint32>(entries.size()));
    put16(out, static_cast<quint32>(entries.size()));
    put32(out, static_cast<quint32>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write test file " + path.toStdString());
    }
}

void writeRawZip(const QString &path, const QList<RawZipEntry> &entries)
{
    writeBytes(path, buildRawZip(entries));
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read test file " + path.toStdString());
    }
    return file.readAll();
}

} // namespace corvida::test
