#pragma once

// The records of the server's answers about a teacher's courses and their
// bundles, read like the other marketplace records (marketplace_json_reader.h).

#include "common/json.h"
#include "services/client/marketplace_records.h"

#include <QString>

#include <optional>
#include <vector>

namespace corvida {

// One of the teacher's server courses. Synchronisation builds copies with
// its own bundle version and hash.
struct TeacherCourseSummary {
    TeacherCourseSummary() = default;
    TeacherCourseSummary(qint64 courseId, QString subject, QString grade, QString description, QString visibility,
                         QString approvalStatus, QString publishedAt, std::optional<qint64> latestBundleVersionId,
                         QString latestBundleHash, QString status, std::vector<SubjectLabelSummary> subjectLabels);

    qint64 courseId = 0;
    QString subject{};
    QString grade{};
    QString description{};
    QString visibility{};
    QString approvalStatus{};
    QString publishedAt{};
    std::optional<qint64> latestBundleVersionId{};
    QString latestBundleHash{};
    QString status{};
    std::vector<SubjectLabelSummary> subjectLabels{};

    static TeacherCourseSummary fromJson(const Json &object);
    bool operator==(const TeacherCourseSummary &) const = default;
};

// A course's bundle slot; both ids are positive.
struct EnsureBundleResult {
    qint64 bundleId = 0;
    qint64 courseId = 0;

    bool operator==(const EnsureBundleResult &) const = default;
};

// The latest bundle version of a course.
struct LatestCourseBundleInfo {
    qint64 bundleVersionId = 0;
    QString hash{};

    static LatestCourseBundleInfo fromJson(const Json &object);
    bool operator==(const LatestCourseBundleInfo &) const = default;
};

// One uploaded version of a course's bundle.
struct TeacherBundleVersionSummary {
    qint64 bundleVersionId = 0;
    qint64 version = 0;
    QString hash{};
    QString createdAt{};
    qint64 sizeBytes = 0;
    bool isLatest = false;
    bool fileMissing = false;

    static TeacherBundleVersionSummary fromJson(const Json &object);
    bool operator==(const TeacherBundleVersionSummary &) const = default;
};

} // namespace corvida
