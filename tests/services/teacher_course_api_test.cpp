// The teacher's course operations of the marketplace client, against our
// own server and, for answers it never gives, a scripted peer.

#include "teacher_course_client_fixture.h"

using namespace corvida;

namespace {

using test::FakeHttpResponse;

// Exercises the teacher's course calls of the marketplace client, checking both the exact request
// sent and the value parsed from the answer. Most calls go through a recording client to the real
// in-process server, so a created course can be followed through relabelling, publishing and
// deletion. Answers that server does not give, such as malformed ids or a list lacking the updated
// course, are queued on a scripted peer before the call that consumes them.
class TeacherCourseApi : public test::TeacherCourseClientFixture {};

TEST_F(TeacherCourseApi, ACourseIsCreatedRelabelledPublishedAndDeleted)
{
    const qint64 physics = server.seedSubjectLabel(QStringLiteral("physics"), QStringLiteral("Physics"));
    const MarketplaceApiService client = api();

    const TeacherCourseSummary created =
        test::run(client.createTeacherCourse(QStringLiteral("  Algebra II \n"), {label}));
    // The body is compared byte for byte, so key order counts too. The subject is trimmed before
    // sending, and the client itself fills in the empty grade and the description.
    EXPECT_EQ(lastRequestTo("/api/teacher/courses").body,
              QByteArray(R"({"subject":"Algebra II","grade":"","description":"Uploaded from Corvida.",)")
                  + R"("subject_label_ids":[)" + QByteArray::number(label) + "]}");
    EXPECT_GT(created.courseId, 0);
    EXPECT_EQ(created.subject, "Algebra II");
    EXPECT_EQ(created.grade, "");
    EXPECT_EQ(created.description, "Uploaded from Corvida.");
    EXPECT_EQ(created.visibility, "private");
    EXPECT_EQ(created.approvalStatus, "pending");
    EXPECT_EQ(created.latestBundleVersionId, std::nullopt);
    EXPECT_EQ(created.subjectLabels, (std::vector<SubjectLabelSummary>{{label, "math", "Mathematics"}}));
    // Whole-value equality: the creation answer and the list entry must parse to the same summary,
    // which later lets `created` serve as the base for `expected`.
    EXPECT_EQ(test::run(client.listTeacherCourses()), std::vector<TeacherCourseSummary>{created});

    // The update's answer is checked, then the course is taken from the list.
    const TeacherCourseSummary relabelled = test::run(client.updateCourseSubjectLabels(created.courseId, {physics}));
    EXPECT_EQ(lastRequestTo(QStringLiteral("/api/teacher/courses/%1/subject-labels").arg(created.courseId)).body,
              "{\"subject_label_ids\":[" + QByteArray::number(physics) + "]}");
    // The list request comes last, after the update, so the returned summary reflects the new
    // labels.
    EXPECT_EQ(recorder->paths().back(), "/api/teacher/courses");
    // Copied from `created` with the labels alone replaced, so an update that altered another
    // field would fail here.
    TeacherCourseSummary expected = created;
    expected.subjectLabels = {{physics, "physics", "Physics"}};
    EXPECT_EQ(relabelled, expected);

    test::run(client.updateCourseVisibility(created.courseId));
    EXPECT_EQ(lastRequestTo(QStringLiteral("/api/teacher/courses/%1/publish").arg(created.courseId)).body,
              R"({"visibility":"public"})");
    const std::vector<TeacherCourseSummary> published = test::run(client.listTeacherCourses());
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].visibility, "public");
    EXPECT_FALSE(published[0].publishedAt.isEmpty());

    test::run(client.deleteTeacherCourse(created.courseId));
    EXPECT_EQ(lastRequestTo(QStringLiteral("/api/teacher/courses/%1/delete").arg(created.courseId)).body, "{}");
    EXPECT_TRUE(test::run(client.listTeacherCourses()).empty());
    // A bundle slot for the deleted id is refused with 404, so the course is gone for direct calls
    // too and not just from the list.
    EXPECT_EQ(apiFailureOf(client.ensureBundle(created.courseId, QString())).statusCode(), 404);
}

TEST_F(TeacherCourseApi, ALabelsUpdateForACourseTheListLacksIsMadeHereAndAnArrayAnswerFailsBeforeAnyList)
{
    test::FakeLlmProvider peer;
    peer.enqueueFor("/api/teacher/courses/7/subject-labels",
                    FakeHttpResponse::json(200, Json{{"course_id", 7},
                                                     {"subject_labels", Json::array({Json{{"subject_label_id", 3},
                                                                                          {"slug", "s"},
                                                                                          {"name", "S"}}})}}));
    // Holds course 8 but not 7, so the client finds no entry for the course it has just updated.
    peer.enqueueFor("/api/teacher/courses",
                    FakeHttpResponse::json(200, Json::array({Json{{"course_id", 8}, {"subject", "Other"}}})));
    const MarketplaceApiService client = scriptedApi(peer);

    // With no list entry, the summary is put together from the update's answer: id 7 and its label
    // are taken over, the visibility is "private", the status "updated", and the rest stays empty.
    EXPECT_EQ(test::run(client.updateCourseSubjectLabels(7, {3})),
              TeacherCourseSummary(7, "", "", "", "private", "", "", std::nullopt, "", "updated", {{3, "s", "S"}}));

    peer.enqueueFor("/api/teacher/courses/7/subject-labels", FakeHttpResponse::json(200, Json::array()));
    EXPECT_EQ(apiFailureOf(client.updateCourseSubjectLabels(7, {3})).message(), "Unexpected response format.");
    // Two requests from the first update, labels and list, plus the one answered with an array.
    EXPECT_EQ(peer.requestCount(), 3u); // no list after the array

    // A 304 on the list is an empty list.
    peer.enqueueFor("/api/teacher/courses", FakeHttpResponse::text(304, ""));
    EXPECT_TRUE(test::run(client.listTeacherCourses()).empty());
}

TEST_F(TeacherCourseApi, TheBundleSlotSendsANonBlankNameTrimmedAndNeedsTwoPositiveIds)
{
    const qint64 course = server.seedCourse(teacher.account.userId, {.subject = QStringLiteral("Algebra")});
    const MarketplaceApiService client = api();
    const QString path = QStringLiteral("/api/teacher/courses/%1/bundles").arg(course);

    const EnsureBundleResult slot = test::run(client.ensureBundle(course, QStringLiteral("  C++ & Co  ")));
    EXPECT_GT(slot.bundleId, 0);
    EXPECT_EQ(slot.courseId, course);
    // lastRequestTo compares the path without its query, so it finds the request whether or not a
    // name was sent.
    const QUrlQuery named(lastRequestTo(path).url);
    EXPECT_EQ(named.queryItemValue(QStringLiteral("course_name"), QUrl::FullyDecoded), "C++ & Co");
    // On the wire "+" must not stay raw: a server reads that as a blank.
    EXPECT_TRUE(lastRequestTo(path).url.toString(QUrl::FullyEncoded).endsWith("?course_name=C%2B%2B%20%26%20Co"))
        << lastRequestTo(path).url.toString(QUrl::FullyEncoded).toStdString();
    EXPECT_EQ(lastRequestTo(path).body, "{}");

    // A name of blanks trims to nothing and is left out of the URL entirely, not sent as an empty
    // course_name. Asking again returns the existing slot, so the call can be repeated.
    EXPECT_EQ(test::run(client.ensureBundle(course, QStringLiteral(" \t "))), slot); // the same slot
    EXPECT_FALSE(lastRequestTo(path).url.hasQuery());

    test::FakeLlmProvider peer;
    const MarketplaceApiService scripted = scriptedApi(peer);
    // Three ways to miss the two positive ids: a bundle id of 0, no course id, and a good object
    // wrapped in an array. They all end in the same format error, not in a half-filled result.
    for (const Json &answer : {Json{{"bundle_id", 0}, {"course_id", 5}}, Json{{"bundle_id", 4}},
                               Json::array({Json{{"bundle_id", 4}, {"course_id", 5}}})}) {
        SCOPED_TRACE(answer.dump());
        peer.enqueue(FakeHttpResponse::json(200, answer));
        EXPECT_EQ(apiFailureOf(scripted.ensureBundle(5, QStringLiteral("x"))).message(),
                  "Unexpected response format.");
    }
    // The server may settle on another course than the one asked about.
    peer.enqueue(FakeHttpResponse::json(200, Json{{"bundle_id", 4}, {"course_id", 9}}));
    // Asked about course 5 and answered with 9: the result carries the server's id, so callers
    // must go on with slot.courseId and not with the id they passed.
    EXPECT_EQ(test::run(scripted.ensureBundle(5, QString())), (EnsureBundleResult{4, 9}));
}

} // namespace
