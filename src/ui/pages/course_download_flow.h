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
};

} // namespace corvida
