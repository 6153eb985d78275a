#include "server/batch_zip.h"

#include "common/errors.h"

#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace corvida::server {

namespace {

constexpr qint64 kPieceBytes = 256 * 1024;
constexpr quint16 kVersion = 20;
constexpr quint16 kFlagUtf8Names = 0x0800;
constexpr quint16 kDosDate = 0x0021; // 1980-01-01, 00:00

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

} // namespace

// The fields the local and the central header share, from "flags" to the
// name length.
void BatchZipWriter::putCommonFields(QByteArray &out, const Entry &entry)
{
    put16(out, kFlagUtf8Names);
    put16(out, 0); // stored
    put16(out, 0); // time
    put16(out, kDosDate);
    put32(out, entry.crc);
    put32(out, entry.size); // compressed
    put32(out, entry.size); // uncompressed
    put16(out, quint16(entry.name.size()));
}

namespace {

quint32 crcAdd(quint32 crc, const char *data, qint64 length)
{
    return quint32(::crc32_z(crc, reinterpret_cast<const Bytef *>(data), z_size_t(length)));
}

} // namespace

BatchZipWriter::BatchZipWriter(const QString &path) : m_file(path)
{
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw CorvidaError(QStringLiteral("Cannot create the batch download."));
    }
}

void BatchZipWriter::write(const QByteArray &bytes)
{
    if (m_file.write(bytes) != bytes.size()) {
        throw CorvidaError(QStringLiteral("Cannot write the batch download."));
    }
}

void BatchZipWriter::writeLocalHeader(const Entry &entry)
{
    QByteArray header;
    put32(header, 0x04034b50);
    put16(header, kVersion);
    putCommonFields(header, entry);
    put16(header, 0); // extra field length
    header.append(entry.name);
    write(header);
}

bool BatchZipWriter::addFile(const QString &name, const QString &sourcePath)
{
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly)) {
        return false;
    }
    // The header carries the CRC, so the source is read twice: once for the
    // CRC, once to copy; both through one piece of memory.
    Entry entry{.name = name.toUtf8(), .crc = quint32(::crc32_z(0L, Z_NULL, 0)), .size = 0,
                .offset = quint32(m_file.pos())};
    QByteArray piece(kPieceBytes, Qt::Uninitialized);
    qint64 read = 0;
    qint64 size = 0;
    while ((read = source.read(piece.data(), kPieceBytes)) > 0) {
        entry.crc = crcAdd(entry.crc, piece.constData(), read);
        size += read;
    }
    if (read < 0 || !source.seek(0)) {
        return false;
    }
    entry.size = quint32(size);
    writeLocalHeader(entry);
    qint64 copied = 0;
    while (copied < size && (read = source.read(piece.data(), std::min(kPieceBytes, size - copied))) > 0) {
        write(QByteArray::fromRawData(piece.constData(), qsizetype(read)));
        copied += read;
    }
    if (copied != size) {
        // The file changed under us: the entry's header no longer fits its bytes.
        throw CorvidaError(QStringLiteral("A stored artifact changed while it was read."));
    }
    m_entries.push_back(std::move(entry));
    return true;
}

void BatchZipWriter::addBytes(const QString &name, const QByteArray &data)
{
    Entry entry{.name = name.toUtf8(),
                .crc = crcAdd(quint32(::crc32_z(0L, Z_NULL, 0)), data.constData(), data.size()),
                .size = quint32(data.size()),
                .offset = quint32(m_file.pos())};
    writeLocalHeader(entry);
    write(data);
    m_entries.push_back(std::move(entry));
}

void BatchZipWriter::finish()
{
    const auto directoryOffset = quint32(m_file.pos());
    QByteArray directory;
    for (const Entry &entry : m_entries) {
        put32(directory, 0x02014b50);
        put16(directory, kVersion); // made by
        put16(directory, kVersion); // needed
        putCommonFields(directory, entry);
        put16(directory, 0); // extra field length
        put16(directory, 0); // comment length
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        put32(directory, 0600u << 16);
        put32(directory, entry.offset);
        directory.append(entry.name);
    }
    put32(directory, 0x06054b50);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, quint16(m_entries.size()));
    put16(directory, quint16(m_entries.size()));
    put32(directory, 0); // the directory's size, set below
    put32(directory, directoryOffset);
    put16(directory, 0); // comment length
    // The directory's own size excludes the end record (22 bytes).
    const quint32 directorySize = quint32(directory.size() - 22);
    const quint32 little = qToLittleEndian(directorySize);
    std::memcpy(directory.data() + directory.size() - 22 + 12, &little, sizeof little);
    write(directory);
    if (!m_file.flush()) {
        throw CorvidaError(QStringLiteral("Cannot write the batch download."));
    }
    m_file.close();
}

} // namespace corvida::server
