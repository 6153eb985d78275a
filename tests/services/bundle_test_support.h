#pragma once

// Small fixtures shared by the course bundle tests.

#include "common/errors.h"
#include "common/zip_archive.h"
#include "support/raw_zip.h"
#include "support/test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QStringList>

#include <exception>
#include <utility>

namespace corvida::test::bundles {

using FileList = QList<QPair<QString, QByteArray>>;

inline QString pathIn(const QString &relative)
{
    return testRoot() + QLatin1Char('/') + relative;
}

// A folder below the test root holding the given files (relative path, bytes).
inline QString makeFolder(const QString &name, const FileList &files)
{
    const QString folder = pathIn(name);
    QDir().mkpath(folder);
    for (const auto &[relative, bytes] : files) {
        writeBytes(folder + QLatin1Char('/') + relative, bytes);
    }
    return folder;
}

// A zip below the test root written with the zip layer; entries ending in
// "/" become folder entries.
inline QString makeZip(const QString &name, const FileList &files, int level = 6,
                       const QDateTime &modified = QDateTime(QDate(2024, 1, 2), QTime(3, 4, 6)))
{
    const QString path = pathIn(name);
    ZipWriter writer = ZipWriter::toFile(path);
    for (const auto &[entryName, bytes] : files) {
        if (entryName.endsWith(QLatin1Char('/'))) {
            writer.addDirectory(entryName, {level, modified, 0755});
        } else {
            writer.addFile(entryName, bytes, {level, modified, 0644});
        }
    }
    writer.finish();
    return path;
}

inline QString makeRawZip(const QString &name, const QList<RawZipEntry> &entries)
{
    const QString path = pathIn(name);
    writeRawZip(path, entries);
    return path;
}

inline QStringList zipEntryNames(const QString &path)
{
    QStringList names;
    ZipReader reader = ZipReader::openFile(path);
    for (const ZipEntryInfo &entry : reader.entries()) {
        names.append(entry.name);
    }
    return names;
}

inline QByteArray zipEntryBytes(const QString &path, const QString &entryName)
{
    ZipReader reader = ZipReader::openFile(path);
    for (const ZipEntryInfo &entry : reader.entries()) {
        if (entry.name == entryName) {
            return reader.read(entry);
        }
    }
    return {};
}

// The message of the CorvidaError the callable throws, or "<no error>".
template <typename Fn>
QString errorOf(Fn &&fn)
{
    try {
        fn();
    } catch (const CorvidaError &error) {
        return error.message();
    }
    return QStringLiteral("<no error>");
}

// Every file and folder below `folder`, relative, sorted.
inline QStringList treeOf(const QString &folder)
{
    QStringList paths;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        paths.append(QDir(folder).relativeFilePath(it.next()));
    }
    paths.sort();
    return paths;
}

inline QString downloadRoot()
{
    return testRoot() + QStringLiteral("/data/downloaded_courses");
}

} // namespace corvida::test::bundles
