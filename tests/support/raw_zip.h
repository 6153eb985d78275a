#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace corvida::test {

// One entry of a hand-made zip. Tests use it to build archives that normal
// writers refuse to make: lying sizes, symlink and device entries, odd names.
struct RawZipEntry {
    QByteArray name;                      // the stored name bytes
    QByteArray data;                      // the uncompressed content
    bool deflate = false;                 // raw deflate, else stored
    std::optional<QByteArray> payload;    // the stored bytes as they are (sizes and CRC then come from below)
    std::optional<quint64> declaredSize;  // uncompressed size to declare
    std::optional<quint32> crc;           // CRC to declare
    quint16 flags = 0x0800;               // UTF-8 name
    quint16 versionMadeBy = (3 << 8) | 20; // made on Unix
    quint32 externalAttributes = 0100644u << 16;
    QByteArray centralExtra;              // extra field of the central directory record
    QByteArray localExtra;                // extra field of the local header
};

RawZipEntry rawFile(const QString &name, const QByteArray &data);
RawZipEntry rawDirectory(const QString &name);
RawZipEntry rawSymlink(const QString &name, const QByteArray &target);
// A character-device entry.
RawZipEntry rawDevice(const QString &name);

QByteArray buildRawZip(const QList<RawZipEntry> &entries);
void writeRawZip(const QString &path, const QList<RawZipEntry> &entries);

// Raw deflate of `data` (no zlib header), as a zip stores it.
QByteArray rawDeflate(const QByteArray &data, int level = 9);
quint32 crc32Of(const QByteArray &data);

// Writes `bytes` to `path`, creating parent folders.
void writeBytes(const QString &path, const QByteArray &bytes);
QByteArray readBytes(const QString &path);

} // namespace corvida::test
