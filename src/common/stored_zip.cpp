/*
 * Serialises entries into an uncompressed zip in two passes. The first checks the limits and
 * records each entry's name, size and CRC, so entries that do not fit throw before any output
 * exists. The second writes the local headers with their data, noting where each starts, then the
 * central directory from those notes, then the end record. Everything is appended to one array, so
 * its size is always the current file offset.
 */
#include "common/stored_zip.h"

#include <QtEndian>

#include <limits>

#include <zlib.h>

namespace corvida {

namespace {

constexpr quint32 kStoredLocalHeaderSignature = 0x04034b50;
constexpr quint32 kStoredCentralHeaderSignature = 0x02014b50;
constexpr quint32 kEndRecordSignature = 0x06054b50;
constexpr quint16 kVersion = 20;
constexpr quint16 kFlagUtf8Names = 0x0800;
constexpr quint16 kMethodStored = 0;
constexpr quint16 kDosTime = 0x0000; // 00:00:00
constexpr quint16 kDosDate = 0x0021; // 1980-01-01
// The mode sits in the upper 16 bits, where Unix zip tools look for it: 0600 (octal) becomes
// 0x01800000.
constexpr quint32 kExternalAttributes = 0600u << 16;
// These sizes leave out names and data. They must equal the bytes written below, field by field,
// since the 4 GiB check rests on them.
constexpr qsizetype kStoredLocalHeaderSize = 30;
constexpr qsizetype kStoredCentralHeaderSize = 46;
constexpr qsizetype kStoredEndRecordSize = 22;
constexpr quint64 kMaxField32 = std::numeric_limits<quint32>::max();

// Swapping first lets the value's memory be appended as it stands on any host: 0x0800 goes out as
// 00 08.
void putLittle16(QByteArray &out, quint16 value)
{
    const quint16 little = qToLittleEndian(value);
    out.append(reinterpret_cast<const char *>(&little), sizeof little);
}

void putLittle32(QByteArray &out, quint32 value)
{
    const quint32 little = qToLittleEndian(value);
    out.append(reinterpret_cast<const char *>(&little), sizeof little);
}

quint32 crc32Of(const QByteArray &data)
{
    return static_cast<quint32>(
        ::crc32_z(::crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(data.constData()), size_t(data.size())));
}

// What the two headers of an entry share, plus its place. The name is kept in UTF-8 because its
// length field counts bytes; the offset stays 0 until the local header is about to be written.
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
    putLittle16(out, kFlagUtf8Names);
    putLittle16(out, kMethodStored);
    putLittle16(out, kDosTime);
    putLittle16(out, kDosDate);
    putLittle32(out, entry.crc);
    putLittle32(out, entry.size); // compressed
    putLittle32(out, entry.size); // uncompressed
    putLittle16(out, static_cast<quint16>(entry.name.size()));
}

} // namespace

QByteArray buildStoredZip(const QList<StoredZipEntry> &entries)
{
    if (entries.size() > std::numeric_limits<quint16>::max()) {
        throw ZipError(QStringLiteral("A stored zip holds at most 65535 entries."));
    }
    QList<EntryRecord> records;
    records.reserve(entries.size());
    quint64 total = kStoredEndRecordSize;
    for (const StoredZipEntry &entry : entries) {
        EntryRecord record{.name = entry.name.toUtf8()};
        // Measured after the conversion: "é" counts as two bytes.
        if (record.name.size() > std::numeric_limits<quint16>::max()) {
            throw ZipError(QStringLiteral("Zip entry name is too long: %1").arg(entry.name.left(80)));
        }
        // The name is written in both headers, the data once: a 5-byte name with 10 bytes of data
        // adds 76 + 10 + 10 = 96.
        total += quint64(kStoredLocalHeaderSize + kStoredCentralHeaderSize) + 2 * quint64(record.name.size()) +
                 quint64(entry.data.size());
        // Must come before the narrowing casts: the total bounds every size and offset, so none of
        // them can wrap in its 32-bit field.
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
        // Taken before the signature is appended, because the central directory must point at the
        // local header's first byte.
        record.offset = static_cast<quint32>(out.size());
        putLittle32(out, kStoredLocalHeaderSignature);
        putLittle16(out, kVersion);
        putCommonFields(out, record);
        putLittle16(out, 0); // extra field length
        out.append(record.name);
        out.append(entries[i].data);
    }
    const quint32 directoryOffset = static_cast<quint32>(out.size());
    for (const EntryRecord &record : records) {
        putLittle32(out, kStoredCentralHeaderSignature);
        putLittle16(out, kVersion); // made by, host 0
        putLittle16(out, kVersion); // needed to extract
        putCommonFields(out, record);
        putLittle16(out, 0); // extra field length
        putLittle16(out, 0); // comment length
        putLittle16(out, 0); // disk number start
        putLittle16(out, 0); // internal attributes
        putLittle32(out, kExternalAttributes);
        putLittle32(out, record.offset);
        out.append(record.name);
    }
    const quint32 directorySize = static_cast<quint32>(out.size()) - directoryOffset;
    putLittle32(out, kEndRecordSignature);
    putLittle16(out, 0); // this disk
    putLittle16(out, 0); // disk of the directory
    // The count goes out twice, for this disk and for the whole archive; with a single disk they
    // are equal.
    putLittle16(out, static_cast<quint16>(records.size()));
    putLittle16(out, static_cast<quint16>(records.size()));
    putLittle32(out, directorySize);
    putLittle32(out, directoryOffset);
    putLittle16(out, 0); // comment length
    return out;
}

} // namespace corvida
