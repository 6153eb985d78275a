#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QString>

#include <vector>

namespace corvida::server {

// A zip of stored (uncompressed) entries written straight to a file, each
// entry's bytes copied from its source file piece by piece: building a batch
// of any size holds one piece in memory. Names are UTF-8; 4 GiB and 65,535
// entries in all at most (callers cap batches far below).
class BatchZipWriter {
public:
    // Throws CorvidaError when the file cannot be created.
    explicit BatchZipWriter(const QString &path);

    // Adds the file's bytes under `name`; false when the source cannot be
    // read (nothing is added then). Throws CorvidaError on a write failure.
    bool addFile(const QString &name, const QString &sourcePath);
    void addBytes(const QString &name, const QByteArray &data);
    // Writes the central directory; throws CorvidaError when that fails.
    void finish();

private:
    struct Entry {
        QByteArray name;
        quint32 crc = 0;
        quint32 size = 0;
        quint32 offset = 0;
    };

    static void putCommonFields(QDataStream &out, const Entry &entry);
    void writeLocalHeader(const Entry &entry);
    void write(const QByteArray &bytes);

    QFile m_file;
    std::vector<Entry> m_entries;
    QByteArray m_piece; // the copy buffer, one for all the files
};

} // namespace corvida::server
