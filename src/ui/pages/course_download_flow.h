#pragma once

// Installing an enrolled marketplace course for the signed-in student: the
// latest bundle is downloaded, checked and extracted, loaded as a local
// course version of a local copy of its teacher, linked and assigned; the
// bundle's prompt metadata is applied unless the installed version is as
// new or the student changed those settings since the last import; the
// installed version and hash are recorded and the session sync runs once.
//
// The download holds its own copies of everything it uses, so it runs to
// the end when the page that started it closes; only its reports are
// dropped then (the page's report functions check that it still exists).

#include "common/json.h"
#include "db/app_database.h"
#include "services/client/marketplace_records.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace corvida {

class AppServices;
class MarketplaceApiService;
class PromptTemplateValidator;

enum class PromptMetadataApplyResult {
    NotApplied,
    LocalEditsPreserved,
    Applied,
};

class CourseDownloadFlow {
public:
    struct Request {
        CatalogCourse course;
        // The latest bundle version id of the course card, at least 1.
        qint64 bundleVersionId = 0;
        User user;
        std::optional<EnrollmentSummary> enrollment;
        std::shared_ptr<AppServices> services;
        std::shared_ptr<MarketplaceApiService> api;
    };
    // How the download reports: the page's message card. Called only while
    // the page may still show it; the page drops calls that come too late.
    using MessageSink = std::function<void(const QString &text, bool isError)>;

    // Everything from the enrollment check to the final message; never
    // throws. The temporary zip is gone when it returns.
    static QCoro::Task<void> downloadBundle(Request request, MessageSink report);

    // Applies the bundle's prompt metadata for the student. The whole
    // document is read and checked before anything is written; then the
    // managed scopes are cleared and the document's entries written in one
    // transaction, so a failed import leaves every prompt setting as it was.
    static PromptMetadataApplyResult applyPromptMetadata(qint64 bundleVersionId, const CourseVersion &course,
                                                         const Json &metadata, qint64 remoteCourseId,
                                                         AppServices &services, const User &user,
                                                         const PromptTemplateValidator &validator);

    // Whether a managed template, profile or the pass rule was written after
    // the last import; false without one.
    static bool hasManagedPromptLocalEditsSinceLastApply(const std::optional<QDateTime> &lastAppliedAt,
                                                         const QString &courseKey, qint64 courseVersionId,
                                                         AppDatabase &database, qint64 studentId, qint64 teacherId);

    // A row is managed when its course key is none or (trimmed) the given
    // key, and its student is none or the given student.
    static bool isManagedPromptTemplateScope(const QString &courseKey, qint64 studentId, const PromptTemplate &row);
    static bool isManagedProfileScope(const QString &courseKey, const StudentPromptProfile &row, qint64 studentId);
};

} // namespace corvida
