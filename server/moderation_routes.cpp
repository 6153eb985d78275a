#include "server/moderation_routes.h"

#include "server/accounts.h"
#include "server/body_fields.h"
#include "server/bundle_tables.h"
#include "server/course_catalog.h"
#include "server/http_error.h"
#include "server/label_store.h"
#include "server/router.h"
#include "server/server_context.h"
#include "server/server_database.h"
#include "server/row_status.h"

#include <algorithm>
#include <optional>
#include <set>

namespace corvida::server {

namespace {

using body::Presence;


constexpr int kMaxLabelNameLength = 100;

enum class Decision { Approve, Reject };

// The labels whose requests a caller may see and decide: every label for an
// administrator (none), the assigned ones for a subject admin.
using Care = std::optional<std::set<qint64>>;

// A subject admin's labels. Every teacher may open the subject-admin page:
// one with no labels sees empty lists and may decide nothing.
Care subjectAdminCare(ServerDatabase &db, const Account &account)
{
    auto assignments = db.table<SubjectAdminAssignments>();
    std::set<qint64> labels;
    for (const SubjectAdminAssignment &row : assignments.select(assignments.col.userId == account.userId)) {
        labels.insert(row.subjectLabelId);
    }
    return labels;
}

Care adminCare(ServerDatabase &, const Account &)
{
    return std::nullopt;
}

using CareOf = Care (*)(ServerDatabase &, const Account &);

// Whether a request showing these labels is in the caller's care.
bool inCare(const Care &care, const Json &labels)
{
    if (!care) {
        return true;
    }
    for (const Json &label : labels) {
        if (care->count(label.at("subject_label_id").get<qint64>())) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void requestNotFound()
{
    throw HttpError(status::NotFound, QStringLiteral("Request not found."));
}

[[noreturn]] void alreadyDecided()
{
    throw HttpError(status::Conflict, QStringLiteral("This request has already been decided."));
}

const QString &decidedStatus(Decision decision)
{
    return decision == Decision::Approve ? kStatusApproved : kStatusRejected;
}

// ---- course uploads ----

Json uploadJson(ServerDatabase &db, const CourseUploadRequest &request, const ServerCourse &course, Json labels)
{
    auto versions = db.table<BundleVersions>();
    const std::optional<BundleVersion> version = versions.selectFirst(versions.col.id == request.bundleVersionId);
    return {{"request_id", request.id},
            {"course_id", request.courseId},
            {"bundle_id", version ? version->bundleId : 0},
            {"bundle_version_id", request.bundleVersionId},
            {"course_subject", toStd(course.subject)},
            {"teacher_id", request.teacherId},
            {"teacher_name", toStd(teacherName(findUser(db, request.teacherId)))},
            {"status", toStd(request.status)},
            {"requested_visibility", toStd(request.requestedVisibility)},
            {"created_at", isoTime(request.createdAt)},
            {"subject_labels", std::move(labels)}};
}

Response listUploads(Request &request, CareOf careOf)
{
    return request.context().database().transact([&](ServerDatabase &db) {
        const Care care = careOf(db, request.account());
        auto uploads = db.table<CourseUploadRequests>();
        Json list = Json::array();
        for (const CourseUploadRequest &upload : uploads.select(uploads.col.status == kStatusPending, {uploads.col.id.asc()})) {
            const std::optional<ServerCourse> course = findCourse(db, upload.courseId);
            if (!course || course->status != kStatusActive) {
                continue;
            }
            Json labels = courseLabelsJson(db, course->id);
            if (inCare(care, labels)) {
                list.push_back(uploadJson(db, upload, *course, std::move(labels)));
            }
        }
        return Response::json(std::move(list));
    });
}

// Approval publishes the course as its teacher asked; refusal leaves it
// private until a new upload asks again.
Response decideUpload(Request &request, CareOf careOf, Decision decision)
{
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const Care care = careOf(db, request.account());
        auto uploads = db.table<CourseUploadRequests>();
        const std::optional<CourseUploadRequest> upload = uploads.selectFirst(uploads.col.id == request.pathId("request_id"));
        const std::optional<ServerCourse> course = upload ? findCourse(db, upload->courseId) : std::nullopt;
        if (!course || !inCare(care, courseLabelsJson(db, course->id))) {
            requestNotFound();
        }
        if (upload->status != kStatusPending) {
            alreadyDecided();
        }
        const qint64 now = context.now();
        uploads.update({.status = decidedStatus(decision), .resolvedAt = now, .resolvedBy = request.account().userId},
                       uploads.col.id == upload->id);
        auto courses = db.table<ServerCourses>();
        ServerCoursesCompanion change{.approvalStatus = decidedStatus(decision)};
        if (decision == Decision::Approve) {
            change.visibility = upload->requestedVisibility;
            if (upload->requestedVisibility == QStringLiteral("public") && !course->publishedAt) {
                change.publishedAt = now;
            }
        }
        courses.update(change, courses.col.id == course->id);
        const CourseUploadRequest decided = *uploads.selectFirst(uploads.col.id == upload->id);
        return Response::json(uploadJson(db, decided, *findCourse(db, course->id), courseLabelsJson(db, course->id)));
    });
}

// ---- teacher registrations ----

Json registrationJson(const TeacherRegistrationRequest &request, const std::optional<ServerUser> &user, Json labels)
{
    return {{"request_id", request.id},
            {"user_id", request.userId},
            {"teacher_id", request.userId},
            {"username", toStd(user ? user->username : QString())},
            {"display_name", toStd(user ? user->displayName : QString())},
            {"status", toStd(request.status)},
            {"created_at", isoTime(request.createdAt)},
            {"subject_labels", std::move(labels)}};
}

Response listRegistrations(Request &request, CareOf careOf)
{
    return request.context().database().transact([&](ServerDatabase &db) {
        const Care care = careOf(db, request.account());
        auto registrations = db.table<TeacherRegistrationRequests>();
        Json list = Json::array();
        for (const TeacherRegistrationRequest &registration :
             registrations.select(registrations.col.status == kStatusPending, {registrations.col.id.asc()})) {
            const std::optional<ServerUser> user = findUser(db, registration.userId);
            if (!user) {
                continue;
            }
            Json labels = teacherLabelsJson(db, user->id);
            if (inCare(care, labels)) {
                list.push_back(registrationJson(registration, user, std::move(labels)));
            }
        }
        return Response::json(std::move(list));
    });
}

Response decideRegistration(Request &request, CareOf careOf, Decision decision)
{
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const Care care = careOf(db, request.account());
        auto registrations = db.table<TeacherRegistrationRequests>();
        const std::optional<TeacherRegistrationRequest> registration =
            registrations.selectFirst(registrations.col.id == request.pathId("request_id"));
        const std::optional<ServerUser> user = registration ? findUser(db, registration->userId) : std::nullopt;
        if (!user || !inCare(care, teacherLabelsJson(db, user->id))) {
            requestNotFound();
        }
        if (registration->status != kStatusPending || user->role != roleText(Role::TeacherPending)) {
            alreadyDecided();
        }
        const Role role = decision == Decision::Approve ? Role::Teacher : Role::TeacherRejected;
        auto users = db.table<ServerUsers>();
        users.update({.role = roleText(role)}, users.col.id == user->id);
        registrations.update(
            {.status = decidedStatus(decision), .decidedAt = context.now(), .decidedBy = request.account().userId},
            registrations.col.id == registration->id);
        return Response::json(registrationJson(*registrations.selectFirst(registrations.col.id == registration->id),
                                               findUser(db, user->id), teacherLabelsJson(db, user->id)));
    });
}

// ---- subject labels and their subject admins ----

// Characters a label name may not hold: they would break the lines it is
// shown on or turn the text around it (controls, the bidirectional marks,
// embeddings, overrides and isolates). Joiners stay: emoji sequences need them.
bool refusedInLabelName(char32_t c)
{
    return QChar::category(c) == QChar::Other_Control || c == 0x061C || c == 0x200E || c == 0x200F
           || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// What two label names must not share: the name lower-cased, its words
// (letters, digits and their marks in any script, emoji and other symbols)
// kept, every other run of characters one "-". A new label's slug.
QString nameKeyOf(const QString &name)
{
    QString key;
    bool gap = false;
    for (const char32_t c : name.toLower().toUcs4()) {
        const bool inWord = QChar::isLetterOrNumber(c) || QChar::isMark(c)
                            || QChar::category(c) == QChar::Symbol_Other || c == 0x200C || c == 0x200D;
        if (!inWord) {
            gap = true;
            continue;
        }
        if (gap && !key.isEmpty()) {
            key += QLatin1Char('-');
        }
        key += QString::fromUcs4(&c, 1);
        gap = false;
    }
    return key;
}

Json adminLabelJson(ServerDatabase &db, const SubjectLabel &label)
{
    Json admins = Json::array();
    for (const ServerUser &user : subjectAdminsOf(db, label.id)) {
        admins.push_back({{"teacher_id", user.id}, {"user_id", user.id}, {"username", toStd(user.username)}});
    }
    Json answer = {{"subject_admins", std::move(admins)}};
    answer.update(subjectLabelJson(label));
    return answer;
}

SubjectLabel requireLabel(ServerDatabase &db, qint64 labelId)
{
    std::optional<SubjectLabel> label = findLabel(db, labelId);
    if (!label) {
        throw HttpError(status::NotFound, QStringLiteral("Subject label not found."));
    }
    return std::move(*label);
}

// The name and flag of a label body; a label is offered unless told otherwise.
struct LabelFields {
    QString name;
    QString nameKey;
    bool isActive = true;

    static LabelFields read(const Json &input)
    {
        LabelFields fields;
        fields.name = body::text(input, "name", Presence::Required, kMaxLabelNameLength);
        const QList<uint> codePoints = fields.name.toUcs4();
        if (std::any_of(codePoints.begin(), codePoints.end(), [](uint c) { return refusedInLabelName(c); })) {
            throw HttpError(status::BadRequest, QStringLiteral("\"name\" holds a control character."));
        }
        fields.nameKey = nameKeyOf(fields.name);
        if (fields.nameKey.isEmpty()) {
            throw HttpError(status::BadRequest, QStringLiteral("\"name\" needs a letter, a digit or an emoji."));
        }
        const auto flag = input.find("is_active");
        fields.isActive = flag == input.end() || flag->is_null() || body::boolean(input, "is_active");
        return fields;
    }

    // A 409 when another label has a name of the same key, or that key as
    // its slug: slugs stay unique, and a renamed label keeps the slug it was
    // made with, so that clients that look a label up by slug keep finding it.
    void refuseTakenName(ServerDatabase &db, qint64 exceptId = 0) const
    {
        for (const SubjectLabel &label : allLabels(db)) {
            if (label.id != exceptId && (label.slug == nameKey || nameKeyOf(label.name) == nameKey)) {
                throw HttpError(status::Conflict, QStringLiteral("A subject label with this name already exists."));
            }
        }
    }
};

Response listLabels(Request &request)
{
    return request.context().database().transact([&](ServerDatabase &db) {
        Json list = Json::array();
        for (const SubjectLabel &label : allLabels(db)) {
            list.push_back(adminLabelJson(db, label));
        }
        return Response::json(std::move(list));
    });
}

Response createLabel(Request &request)
{
    const LabelFields fields = LabelFields::read(request.jsonBody());
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        fields.refuseTakenName(db);
        const qint64 id = insertLabel(db, fields.nameKey, fields.name, fields.isActive, context.now());
        return Response::json(adminLabelJson(db, requireLabel(db, id)));
    });
}

Response updateLabel(Request &request)
{
    const LabelFields fields = LabelFields::read(request.jsonBody());
    return request.context().database().transact([&](ServerDatabase &db) {
        const SubjectLabel label = requireLabel(db, request.pathId("label_id"));
        fields.refuseTakenName(db, label.id);
        updateLabelRow(db, label.id, fields.name, fields.isActive);
        return Response::json(adminLabelJson(db, requireLabel(db, label.id)));
    });
}

Response assignSubjectAdmin(Request &request)
{
    const qint64 userId = body::integer(request.jsonBody(), "teacher_user_id");
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const SubjectLabel label = requireLabel(db, request.pathId("label_id"));
        const std::optional<ServerUser> user = findUser(db, userId);
        if (!user || user->role != roleText(Role::Teacher)) {
            throw HttpError(status::BadRequest, QStringLiteral("Only approved teachers can be subject admins."));
        }
        addSubjectAdmin(db, label.id, userId, context.now());
        return Response::json(adminLabelJson(db, label));
    });
}

Response removeSubjectAdmin(Request &request)
{
    return request.context().database().transact([&](ServerDatabase &db) {
        const SubjectLabel label = requireLabel(db, request.pathId("label_id"));
        if (!dropSubjectAdmin(db, label.id, request.pathId("user_id"))) {
            throw HttpError(status::NotFound, QStringLiteral("This teacher is not a subject admin of the label."));
        }
        return Response::json(adminLabelJson(db, label));
    });
}

// ---- users ----

bool isTeacherRole(Role role)
{
    return role == Role::Teacher || role == Role::TeacherPending || role == Role::TeacherRejected;
}

Json userJson(ServerDatabase &db, const ServerUser &user)
{
    const std::optional<Role> role = parseRole(user.role);
    const bool teacher = role && isTeacherRole(*role);
    Json teacherStatus = nullptr;
    if (teacher) {
        teacherStatus = *role == Role::Teacher ? "approved" : *role == Role::TeacherPending ? "pending" : "rejected";
    }
    return {{"user_id", user.id},
            {"username", toStd(user.username)},
            {"email", user.email ? Json(toStd(*user.email)) : Json(nullptr)},
            {"role", toStd(user.role)},
            {"teacher_id", teacher ? Json(user.id) : Json(nullptr)},
            {"teacher_status", std::move(teacherStatus)},
            {"teacher_subject_labels", teacher ? teacherLabelsJson(db, user.id) : Json::array()}};
}

Response listUsers(Request &request)
{
    return request.context().database().transact([&](ServerDatabase &db) {
        auto users = db.table<ServerUsers>();
        Json list = Json::array();
        for (const ServerUser &user : users.select({}, {users.col.id.asc()})) {
            list.push_back(userJson(db, user));
        }
        return Response::json(std::move(list));
    });
}

// The teacher's account goes with its sign-ins, devices and roles; the
// courses leave the catalog and their students' lists, as when the teacher
// deletes them.
Response deleteTeacher(Request &request)
{
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const std::optional<ServerUser> user = findUser(db, request.pathId("user_id"));
        if (!user) {
            throw HttpError(status::NotFound, QStringLiteral("User not found."));
        }
        const std::optional<Role> role = parseRole(user->role);
        if (!role || !isTeacherRole(*role)) {
            throw HttpError(status::BadRequest, QStringLiteral("Only teachers can be removed."));
        }
        const qint64 now = context.now();
        const qint64 adminId = request.account().userId;
        auto courses = db.table<ServerCourses>();
        for (const ServerCourse &course :
             courses.select(courses.col.teacherId == user->id && courses.col.status == kStatusActive)) {
            retireCourse(db, course.id, adminId, now);
        }
        deleteAccount(db, user->id);
        return Response::json({{"user_id", user->id}, {"status", "deleted"}});
    });
}

// Both families' routes for uploads and registrations, with their scope.
void registerDecisions(Router &router, const std::string &prefix, const Roles &roles, CareOf careOf)
{
    const std::string uploads = prefix + "/course-upload-requests";
    router.get(uploads, roles, [careOf](Request &r) { return listUploads(r, careOf); });
    router.post(uploads + "/{request_id}/approve", roles,
                [careOf](Request &r) { return decideUpload(r, careOf, Decision::Approve); });
    router.post(uploads + "/{request_id}/reject", roles,
                [careOf](Request &r) { return decideUpload(r, careOf, Decision::Reject); });
    const std::string registrations = prefix + "/teacher-registration-requests";
    router.get(registrations, roles, [careOf](Request &r) { return listRegistrations(r, careOf); });
    router.post(registrations + "/{request_id}/approve", roles,
                [careOf](Request &r) { return decideRegistration(r, careOf, Decision::Approve); });
    router.post(registrations + "/{request_id}/reject", roles,
                [careOf](Request &r) { return decideRegistration(r, careOf, Decision::Reject); });
}

} // namespace

void registerModerationRoutes(Router &router)
{
    const Roles admin{Role::Admin};
    registerDecisions(router, "/api/admin", admin, &adminCare);
    registerDecisions(router, "/api/subject-admin", {Role::Teacher}, &subjectAdminCare);
    router.get("/api/admin/subject-labels", admin, &listLabels);
    router.post("/api/admin/subject-labels", admin, &createLabel);
    router.post("/api/admin/subject-labels/{label_id}", admin, &updateLabel);
    router.post("/api/admin/subject-labels/{label_id}/subject-admins", admin, &assignSubjectAdmin);
    router.post("/api/admin/subject-labels/{label_id}/subject-admins/{user_id}/delete", admin, &removeSubjectAdmin);
    router.get("/api/admin/users", admin, &listUsers);
    router.post("/api/admin/users/{user_id}/delete", admin, &deleteTeacher);
}

} // namespace corvida::server
