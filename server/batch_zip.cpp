#include "server/batch_zip.h"

#include "common/errors.h"

#include <QDataStream>

#include <libdeflate.h>

#include <algorithm>

namespace corvida::server {

namespace {

constexpr qint64 kPieceBytes = 256 * 1024;
constexpr quint16 kVersion = 20;
constexpr quint16 kFlagUtf8Names = 0x0800;
constexpr quint16 kDosDate = 0x0021; // 1980-01-01, 00:00

// Appends to a record; zip records are little-endian throughout.
class RecordWriter : public QDataStream {
public:
    explicit RecordWriter(QByteArray &out) : QDataStream(&out, QIODevice::WriteOnly | QIODevice::Append)
    {
        setByteOrder(QDataStream::LittleEndian);
    }
};

} // namespace

// The fields the local and the central header share, from "flags" to the
// name length.
void BatchZipWriter::putCommonFields(QDataStream &out, const Entry &entry)
{
    out << kFlagUtf8Names << quint16(0) /* stored */ << quint16(0) /* time */ << kDosDate << entry.crc
        << entry.size /* compressed */ << entry.size /* uncompressed */ << quint16(entry.name.size());
}

namespace {

// libdeflate's CRC runs several times zlib's on this: a batch download of a
// thousand artifacts spends milliseconds, not tens of them, on it.
quint32 crcAdd(quint32 crc, const char *data, qint64 length)
{
    return quint32(::libdeflate_crc32(crc, data, std::size_t(length)));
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
    {
        RecordWriter out(header);
        out << quint32(0x04034b50) << kVersion;
        putCommonFields(out, entry);
        out << quint16(0); // extra field length
    }
    header.append(entry.name);
    write(header);
}

bool BatchZipWriter::addFile(const QString &name, const QString &sourcePath)
{
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly)) {
        return false;
    }
    // The header carries the CRC, so a source larger than the piece is read
    // twice: once for the CRC, once to copy; both through one piece of
    // memory. One that fits the piece is read once and written from it.
    Entry entry{.name = name.toUtf8(), .crc = 0, .size = 0,
                .offset = quint32(m_file.pos())};
    if (m_piece.isEmpty()) {
        m_piece = QByteArray(kPieceBytes, Qt::Uninitialized);
    }
    char *piece = m_piece.data();
    if (source.size() < kPieceBytes) {
        // One byte more than the file holds: a file that grew since is
        // seen whole, never cut at its old size.
        const qint64 whole = source.read(piece, kPieceBytes);
        if (whole >= 0 && whole < kPieceBytes && source.atEnd()) {
            entry.crc = crcAdd(entry.crc, piece, whole);
            entry.size = quint32(whole);
            writeLocalHeader(entry);
            write(QByteArray::fromRawData(piece, qsizetype(whole)));
            m_entries.push_back(std::move(entry));
            return true;
        }
        if (whole < 0 || !source.seek(0)) {
            return false;
        }
    }
    qint64 read = 0;
    qint64 size = 0;
    while ((read = source.read(piece, kPieceBytes)) > 0) {
        entry.crc = crcAdd(entry.crc, piece, read);
        size += read;
    }
    if (read < 0 || !source.seek(0)) {
        return false;
    }
    entry.size = quint32(size);
    writeLocalHeader(entry);
    qint64 copied = 0;
    while (copied < size && (read = source.read(piece, std::min(kPieceBytes, size - copied))) > 0) {
        write(QByteArray::fromRawData(piece, qsizetype(read)));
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
                .crc = crcAdd(0, data.constData(), data.size()),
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
        {
            RecordWriter out(directory);
            out << quint32(0x02014b50) << kVersion /* made by */ << kVersion /* needed */;
            putCommonFields(out, entry);
            out << quint16(0) /* extra field length */ << quint16(0) /* comment length */ << quint16(0) /* disk */
                << quint16(0) /* internal attributes */ << quint32(0600u << 16) << entry.offset;
        }
        directory.append(entry.name);
    }
    const auto directorySize = quint32(directory.size());
    {
        RecordWriter out(directory);
        out << quint32(0x06054b50) << quint16(0) << quint16(0) << quint16(m_entries.size())
            << quint16(m_entries.size()) << directorySize << directoryOffset << quint16(0) /* comment length */;
    }
    write(directory);
    if (!m_file.flush()) {
        throw CorvidaError(QStringLiteral("Cannot write the batch download."));
    }
    m_file.close();
}

} // namespace corvida::server
