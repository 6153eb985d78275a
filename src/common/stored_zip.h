#pragma once

#include "common/zip_archive.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace corvida {

// One entry of a stored zip: its name and its data as they are.
struct StoredZipEntry {
    QString name;
    QByteArray data;
};

// A zip whose every byte follows from the entries alone, so equal entries
// always give equal bytes (and equal hashes): entries stored without
// compression, in the given order, names in UTF-8 (flag 0x0800), version 20
// made on host 0, the fixed time 1980-01-01 00:00:00, file mode 0600, no
// extra fields, comments or data descriptors. An entry of N bytes named with
// L bytes adds 76 + 2L + N bytes; the end record adds 22.
//
// Throws ZipError when the entries do not fit this format (65,535 entries or
// 4 GiB and more need ZIP64 records).
QByteArray buildStoredZip(const QList<StoredZipEntry> &entries);

} // namespace corvida
