#include "common/stored_zip.h"

#include <QtEndian>

#include <limits>

#include <zlib.h>

namespace corvida {

namespace {

constexpr quint32 kLocalHeaderSignature = 0x04034b50;
constexpr quint32 kCentralHeaderSignature = 0x02014b50;
constexpr quint32 kEndRecordSignature = 0x06054b50;
constexpr quint16 kVersion = 20;
constexpr quint16 kFlagUtf8Names = 0x0800;
constexpr quint16 kMethodStored = 0;
constexpr quint16 kDosTime = 0x0000; // 00:00:00
constexpr quint16 kDosDate = 0x0021; // 1980-01-01
constexpr quint32 kExternalAttributes = 0600u << 16;
constexpr qsizetype kLocalHeaderSize = 30;
constexpr qsizetype kCentralHeaderSize = 46;
constexpr qsizetype kEndRecordSize = 22;
constexpr quint64 kMaxField32 = std::numeric_limits<quint32>::max();

void put16(QByteArray &out, quint16 value)
{
    const quint16 little = qToLittleEndian(value);
    out.append(reinterpret_cast<const char *>(&little), sizeof little);
}

void put32(QByteArray &out, quint32 value)
{
    const quint32 little = qToLittleEndian(value);
    out.append(reinterpret_cast<const char *>(&little), sizeof little);
}

quint32 crc32Of(const QByteArray &data)
{
    return static_cast<quint32>(
        ::crc32_z(::crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(data.constData()), size_t(data.size())));
}

struct EntryRecord {
    QByteArray name;
    quint32 crc = 0;
    quint32 size = 0;
    quint32 offset = 0;
};

// The fields the local and the central header share, from "flags" to the
// name length.
void putCommonFields(QByteArray &out, const EntryRecord &entry)
{
    put16(out, kFlagUtf8Names);
    put16(out, kMethodStored);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, entry.crc);
    put32(out, entry.size); // compressed
    put32(out, entry.size); // uncompressed
    put16(out, static_cast<quint16>(entry.name.size()));
}

} // namespace

QByteArray buildStoredZip(const QList<StoredZipEntry> &entries)
{
    if (entries.size() > std::numeric_limits<quint16>::max()) {
        throw ZipError(QStringLiteral("A stored zip holds at most 65535 entries."));
    }
    QList<EntryRecord> records;
    records.reserve(entries.size());
    quint64 total = kEndRecordSize;
    for (const StoredZipEntry &entry : entries) {
        EntryRecord record{.name = entry.name.toUtf8()};
        if (record.name.size() > std::numeric_limits<quint16>::max()) {
            throw ZipError(QStringLiteral("Zip entry name is too long: %1").arg(entry.name.left(80)));
        }
        total += quint64(kLocalHeaderSize + kCentralHeaderSize) + 2 * quint64(record.name.size()) +
                 quint64(entry.data.size());
        if (total > kMaxField32) {
            throw ZipError(QStringLiteral("A stored zip must stay below 4 GiB."));
        }
        record.size = static_cast<quint32>(entry.data.size());
        record.crc = crc32Of(entry.data);
        records.append(record);
    }

    QByteArray out;
    out.reserve(static_cast<qsizetype>(total));
    for (qsizetype i = 0; i < entries.size(); ++i) {
        EntryRecord &record = records[i];
        record.offset = static_cast<quint32>(out.size());
        put32(out, kLocalHeaderSignature);
        put16(out, kVersion);
        putCommonFields(out, record);
        put16(out, 0); // extra field length
        out.append(record.name);
        out.append(entries[i].data);
    }
    const quint32 directoryOffset = static_cast<quint32>(out.size());
    for (const EntryRecord &record : records) {
        put32(out, kCentralHeaderSignature);
        put16(out, kVersion); // made by, host 0
        put16(out, kVersion); // needed to extract
        putCommonFields(out, record);
        put16(out, 0); // extra field length
        put16(out, 0); // comment length
        put16(out, 0); // disk number start
        put16(out, 0); // internal attributes
        put32(out, kExternalAttributes);
        put32(out, record.offset);
        out.append(record.name);
    }
    const quint32 directorySize = static_cast<quint32>(out.size()) - directoryOffset;
    put32(out, kEndRecordSignature);
    put16(out, 0); // this disk
    put16(out, 0); // disk of the directory
    put16(out, static_cast<quint16>(records.size()));
    put16(out, static_cast<quint16>(records.size()));
    put32(out, directorySize);
    put32(out, directoryOffset);
    put16(out, 0); // comment length
    return out;
}

} // namespace corvida
