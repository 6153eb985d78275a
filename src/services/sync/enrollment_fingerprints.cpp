/*
 * Turns course and enrollment records into text that can be compared. One group of functions makes
 * scope keys, another makes fingerprints, and the build functions join the two into maps, key to
 * fingerprint. Enrollment lists, course lists and server artifact items all pass through the same
 * two formatters, so equal ids and an equal hash give equal text whatever the source. The removal
 * check then compares a stored map with a remote one by key alone.
 */
#include "services/sync/enrollment_fingerprints.h"

#include <QRegularExpression>

namespace corvida::enrollmentsync {

namespace {

// Compiled on first use and shared by both suffix functions. "algebra_1700000000" matches, while
// "algebra_2024" has too few digits. Callers trim first, because the pattern is anchored at the
// end and a trailing space would hide the suffix.
const QRegularExpression &versionSuffixPattern()
{
    static const QRegularExpression pattern(QStringLiteral("_([0-9]{10,})$"));
    return pattern;
}

} // namespace

QString categoryForRole(const QString &role)
{
    return QString::fromLatin1(role == QLatin1String("teacher") ? kTeacherCategory : kStudentCategory);
}

QString remoteCourseScopeKey(qint64 remoteCourseId)
{
    return QStringLiteral("remote-course:%1").arg(remoteCourseId);
}

QString localCourseScopeKey(qint64 courseVersionId)
{
    return QStringLiteral("local-course:%1").arg(courseVersionId);
}

QString teacherCourseScopeKey(qint64 remoteCourseId)
{
    return QStringLiteral("course:%1").arg(remoteCourseId);
}

QString courseBundleArtifactId(qint64 remoteCourseId)
{
    return QStringLiteral("course_bundle:%1").arg(remoteCourseId);
}

QString studentCourseFingerprint(qint64 remoteCourseId, qint64 teacherId, const QString &hash)
{
    // The hash is substituted last, so a percent sequence inside it is not taken for a
    // placeholder.
    return QStringLiteral("student_course|%1|%2|%3").arg(remoteCourseId).arg(teacherId).arg(hash.trimmed());
}

QString studentEnrollmentPayloadFingerprint(const EnrollmentSummary &enrollment)
{
    return studentCourseFingerprint(enrollment.courseId, enrollment.teacherId, enrollment.latestBundleHash);
}

QString teacherCourseItemFingerprint(const QString &hash, std::optional<qint64> localCourseVersionId,
                                     qint64 remoteCourseId)
{
    // The remote id wins when both are given: remote 7 with local 3 and hash "ab" gives
    // "teacher_course|remote:7|ab", while remote 0 with local 3 gives "teacher_course|local:3|ab".
    if (remoteCourseId >= 1) {
        return QStringLiteral("teacher_course|remote:%1|%2").arg(remoteCourseId).arg(hash.trimmed());
    }
    return QStringLiteral("teacher_course|local:%1|%2").arg(localCourseVersionId.value_or(0)).arg(hash.trimmed());
}

QString teacherCoursePayloadFingerprint(const TeacherCourseSummary &course)
{
    return teacherCourseItemFingerprint(course.latestBundleHash, std::nullopt, course.courseId);
}

EnrollmentFingerprints buildRemoteStudentEnrollmentPayloadFingerprints(const std::vector<EnrollmentSummary> &enrollments)
{
    EnrollmentFingerprints fingerprints;
    for (const EnrollmentSummary &enrollment : enrollments) {
        if (enrollment.courseId >= 1) {
            fingerprints.insert(remoteCourseScopeKey(enrollment.courseId), studentEnrollmentPayloadFingerprint(enrollment));
        }
    }
    return fingerprints;
}

EnrollmentFingerprints buildRemoteTeacherCoursePayloadFingerprints(const std::vector<TeacherCourseSummary> &courses)
{
    EnrollmentFingerprints fingerprints;
    for (const TeacherCourseSummary &course : courses) {
        if (course.courseId >= 1) {
            fingerprints.insert(remoteCourseScopeKey(course.courseId), teacherCoursePayloadFingerprint(course));
        }
    }
    return fingerprints;
}

std::vector<qint64> extractRemovedRemoteCourseIds(const EnrollmentFingerprints &stored,
                                                  const EnrollmentFingerprints &remote)
{
    static const QString prefix = QStringLiteral("remote-course:");
    std::vector<qint64> removed;
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        const QString &key = it.key();
        // Only the key decides. A course whose hash changed is still present remotely, so it is
        // not reported as removed.
        if (remote.contains(key) || !key.startsWith(prefix)) {
            continue;
        }
        bool ok = false;
        const qint64 id = key.mid(prefix.size()).toLongLong(&ok);
        // Two different keys can parse to one number, such as "remote-course:7" and
        // "remote-course:07", so the id is looked up before it is added. The map is ordered as
        // text, which puts course 10 before course 9 in the result.
        if (ok && id > 0 && std::find(removed.begin(), removed.end(), id) == removed.end()) {
            removed.push_back(id);
        }
    }
    return removed;
}

QString studentServerItemFingerprint(const ArtifactState1Item &item)
{
    return studentCourseFingerprint(item.courseId, item.teacherUserId, item.sha256);
}

QString teacherServerItemFingerprint(const ArtifactState1Item &item)
{
    return teacherCourseItemFingerprint(item.sha256, std::nullopt, item.courseId);
}

std::optional<QString> state1ItemScopeKey(const ArtifactState1Item &item)
{
    // An empty result makes filterChangedState1Items skip the item.
    return item.courseId >= 1 ? std::optional<QString>(remoteCourseScopeKey(item.courseId)) : std::nullopt;
}

namespace {
// Shared by the student and teacher artifact maps, which differ only in the fingerprint function
// passed as `of`. Items of other classes are skipped, so a mixed list may be given.
template <typename Fingerprint>
EnrollmentFingerprints courseBundleItemFingerprints(const std::vector<ArtifactState1Item> &items, Fingerprint of)
{
    EnrollmentFingerprints fingerprints;
    for (const ArtifactState1Item &item : items) {
        if (item.artifactClass == QLatin1String(kCourseBundleClass) && item.courseId > 0) {
            fingerprints.insert(remoteCourseScopeKey(item.courseId), of(item));
        }
    }
    return fingerprints;
}
} // namespace

EnrollmentFingerprints buildRemoteStudentEnrollmentArtifactFingerprints(const std::vector<ArtifactState1Item> &items)
{
    return courseBundleItemFingerprints(items, studentServerItemFingerprint);
}

EnrollmentFingerprints buildRemoteTeacherCourseArtifactFingerprints(const std::vector<ArtifactState1Item> &items)
{
    return courseBundleItemFingerprints(items, teacherServerItemFingerprint);
}

bool hasVersionSuffix(const QString &text)
{
    return versionSuffixPattern().match(text.trimmed()).hasMatch();
}

QString stripVersionSuffix(const QString &text)
{
    const QString trimmed = text.trimmed();
    const QRegularExpressionMatch match = versionSuffixPattern().match(trimmed);
    if (!match.hasMatch()) {
        return trimmed;
    }
    // The match offset counts from the start of the trimmed text, so the cut must be made there
    // and not in `text`. For " algebra_1700000000" the offset is 7, which leaves "algebra".
    return trimmed.left(match.capturedStart(0));
}

} // namespace corvida::enrollmentsync
