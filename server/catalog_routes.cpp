#include "server/catalog_routes.h"

#include "server/bundle_store.h"
#include "server/course_catalog.h"
#include "server/label_store.h"
#include "server/http_error.h"
#include "server/router.h"
#include "server/server_context.h"
#include "server/server_database.h"

#include <algorithm>
#include <set>

namespace corvida::server {

namespace {

Response listSubjectLabels(Request &request)
{
    return request.context().database().transact([](ServerDatabase &db) {
        Json list = Json::array();
        for (const SubjectLabel &label : activeLabelsByName(db)) {
            list.push_back(subjectLabelJson(label));
        }
        return Response::json(std::move(list));
    });
}

// "subject_label_ids": positive ids joined by ","; absent or blank: no filter.
std::vector<qint64> labelFilter(const Request &request)
{
    std::vector<qint64> ids;
    for (const QString &part : request.query("subject_label_ids").value_or(QString()).split(QLatin1Char(','))) {
        if (part.trimmed().isEmpty()) {
            continue;
        }
        bool ok = false;
        const qint64 id = part.trimmed().toLongLong(&ok);
        if (!ok || id <= 0) {
            throw HttpError(status::BadRequest,
                            QStringLiteral("\"subject_label_ids\" must be positive ids separated by commas."));
        }
        ids.push_back(id);
    }
    return ids;
}

Json catalogCourseJson(ServerDatabase &db, const OwnedCourse &owned, Json labels)
{
    const ServerCourse &course = owned.course;
    return {{"course_id", course.id},
            {"subject", toStd(course.subject)},
            {"grade", toStd(course.grade)},
            {"description", toStd(course.description)},
            {"teacher_id", course.teacherId},
            {"teacher_name", toStd(teacherName(owned.teacher))},
            {"teacher_avatar_url", toStd(owned.teacher.avatarUrl)},
            {"visibility", toStd(course.visibility)},
            {"published_at", isoTime(course.publishedAt)},
            {"latest_bundle_version_id", latestBundleVersionIdJson(db, course.id)},
            {"subject_labels", std::move(labels)}};
}

bool carriesAnyLabel(const Json &labels, const std::set<qint64> &wanted)
{
    return std::any_of(labels.begin(), labels.end(), [&](const Json &label) {
        return wanted.count(label.at("subject_label_id").get<qint64>()) > 0;
    });
}

// Courses carrying any of the filter's labels; all of them without a filter.
Response listCatalogCourses(Request &request)
{
    const std::vector<qint64> filter = labelFilter(request);
    const std::set<qint64> wanted(filter.begin(), filter.end());
    return request.context().database().transact([&](ServerDatabase &db) {
        Json list = Json::array();
        for (const OwnedCourse &owned : catalogCourses(db)) {
            Json labels = courseLabelsJson(db, owned.course.id);
            if (wanted.empty() || carriesAnyLabel(labels, wanted)) {
                list.push_back(catalogCourseJson(db, owned, std::move(labels)));
            }
        }
        return Response::json(std::move(list));
    });
}

} // namespace

void registerCatalogRoutes(Router &router)
{
    router.publicGet("/api/subject-labels", &listSubjectLabels);
    router.get("/api/catalog/courses", Roles::any(), &listCatalogCourses);
}

} // namespace corvida::server
