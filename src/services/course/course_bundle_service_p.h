#pragma once

#include "common/file_io.h"

// Private to the implementation files of CourseBundleService.

#include "services/course/course_bundle_service.h"
#include "services/course/course_folder_layout.h"

#include "common/zip_archive.h"

#include <QCoroFuture>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvida {

struct CourseBundleService::BundleFolderEntry {
    QString relativePath; // the source file, relative to the course folder
    QString archivePath;  // its entry name in the zip
};

struct CourseBundleService::IndexedBundleArchive {
    // File entries of the reader it was made from (which must stay open to
    // read them) by archive path (a later entry replaces an earlier one);
    // metadata files left out, the prompt metadata entry kept.
    QHash<QString, ZipEntryInfo> entries;
    QString rootPrefix;
    QString contentsEntryPath;
    QString contextEntryPath;
};

struct CourseBundleService::CourseKpSnapshot {
    QHash<QString, QString> fingerprintsById;
};

namespace bundle_detail {

// Bounds for every bundle this service opens: course bundles are text, so
// anything unpacking to more than this is refused as a zip bomb.
ZipLimits bundleZipLimits();

QString joinPath(const QString &folder, const QString &name);
// The folder path with "." and ".." segments resolved and no trailing separator.
QString normalizeFolderPath(const QString &path);
// A path below a bundle root ("" for the zip's top).
QString underRoot(const QString &root, const QString &relativePath);

// The file's text; malformed UTF-8 throws FormatError.
QString readUtf8File(const QString &path);
// Writes the file whole and flushes it to disk.
void writeFileFlushed(const QString &path, const QByteArray &bytes);

// A bundle's content files by normalised archive path, in archive order,
// leaving out folders, the prompt metadata entry and file-system litter.
struct BundleContentFiles {
    QHash<QString, ZipEntryInfo> entries;
    QStringList paths;
};
// Throws "Bundle is empty or contains only metadata files." when there are none.
BundleContentFiles indexBundleContentFiles(ZipReader &zip);

// The course layout of the bundle entries below one root ("" for the zip's top).
CourseFolderLayout bundleLayout(const QString &root, const QHash<QString, ZipEntryInfo> &entries);

// The first root that has "contents.txt", else "context.txt", among the
// given paths: {root, outline path}; nullopt when none has either.
std::optional<std::pair<QString, QString>> chooseOutline(const QStringList &roots,
                                                         const QHash<QString, ZipEntryInfo> &entries);

template <typename T>
struct WorkerOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct WorkerOutcome<void> {
    std::exception_ptr error;
};

// Runs `work` (which gets only plain values and makes its own readers and
// writers) on a one-shot worker thread; its result or exception reaches the
// awaiting caller unchanged.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work>> runOnWorker(Work work)
{
    using Result = std::invoke_result_t<Work>;
    QFuture<WorkerOutcome<Result>> future = QtConcurrent::run([work = std::move(work)]() mutable {
        WorkerOutcome<Result> outcome;
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
            } else {
                outcome.value.emplace(work());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    WorkerOutcome<Result> outcome = co_await future;
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<Result>) {
        co_return std::move(*outcome.value);
    }
}

// Runs `work` on a worker when `bytes` of zip data are large, else right here.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work>> runSizedWork(qint64 bytes, Work work)
{
    using Result = std::invoke_result_t<Work>;
    if (!CourseBundleService::decodesOnWorker(bytes)) {
        if constexpr (std::is_void_v<Result>) {
            work();
            co_return;
        } else {
            co_return work();
        }
    }
    if constexpr (std::is_void_v<Result>) {
        co_await runOnWorker(std::move(work));
    } else {
        co_return co_await runOnWorker(std::move(work));
    }
}

// The same, sized by the bundle file.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work>> runDecodingWork(QString bundlePath, Work work)
{
    return runSizedWork(QFileInfo(bundlePath).size(), std::move(work));
}

} // namespace bundle_detail
} // namespace corvida
