// The artifact client against our own server in-process: a student's
// artifacts up and down, singly and in batches, the conflict rule, the
// teacher's read-only view and course bundles.

#include "services/client/artifact_sync_api_service.h"

#include "common/artifact_state.h"
#include "common/hashing.h"
#include "server/artifact_fixture.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// GoogleTest constructs a new fixture object for each test, so the course member is built anew
// every time and the tests can reuse the same knowledge point numbers.
class ArtifactSyncApiServiceServer : public ::testing::Test {
protected:
    test::ArtifactCourse t;

    // Signs a client in without a login call: the account's tokens are written to an opened store,
    // and the client takes its session from that store. Calling it once per account lets a test
    // run a student and a teacher side by side against the same server.
    ArtifactSyncApiService clientOf(const test::SeededAccount &account)
    {
        test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
        storage.service->writeAuthTokens(account.accessToken, account.refreshToken);
        return ArtifactSyncApiService(storage.service, {.baseUrl = t.server.baseUrl()});
    }

    // The hash is computed from the bytes given, so an entry made here always matches its content;
    // a test that needs a wrong hash has to call uploadArtifact itself. An empty base stands for
    // an upload based on no earlier version.
    static PendingArtifactUpload pending(const QString &id, const QByteArray &bytes, const QString &base = QString(),
                                         bool overwrite = false)
    {
        return {id, sha256Hex(bytes), bytes, base, overwrite};
    }
};

TEST_F(ArtifactSyncApiServiceServer, AStudentsArtifactsGoUpAndComeBackByteExact)
{
    const ArtifactSyncApiService student = clientOf(t.student);
    const QString one = t.kpId(QStringLiteral("1"));
    const QString two = t.kpId(QStringLiteral("2"));
    const QString three = t.kpId(QStringLiteral("1.1"));
    // The explicit length keeps the zero byte inside the data: 6 bytes before it, the zero itself
    // and 11 after it make 18. Without the length the array would end at the zero, and the
    // byte-exact check would no longer cover it.
    const QByteArray oneBytes("PK one\0with a zero", 18);
    test::run(student.uploadArtifact(one, sha256Hex(oneBytes), oneBytes, QString(), false));
    test::run(student.uploadArtifactBatch({pending(two, "two"), pending(three, "three")}));

    const ArtifactState1Result listed = test::run(student.getState1({.artifactClass = QStringLiteral("student_kp")}));
    ASSERT_EQ(listed.items.size(), 3u);
    // The uploads went in as 1, 2, 1.1 but are expected back as 1, 1.1, 2, so the indexes below
    // rely on the listing's own order and not on upload order.
    EXPECT_EQ(listed.items[0].artifactId, one);
    EXPECT_EQ(listed.items[1].artifactId, three);
    EXPECT_EQ(listed.items[2].artifactId, two);
    EXPECT_EQ(listed.items[2].sha256, sha256Hex(QByteArray("two")));
    EXPECT_EQ(listed.items[2].courseId, t.course);
    EXPECT_EQ(listed.items[2].teacherUserId, t.teacher.userId);
    EXPECT_EQ(listed.items[2].studentUserId, t.student.userId);
    EXPECT_EQ(listed.items[2].artifactClass, "student_kp");
    // An exact time is expected, so this holds only while the server under test runs on a fixed
    // clock and not on the machine's.
    EXPECT_EQ(listed.items[2].lastModified, "2027-01-15T08:00:00.000Z");
    // The expected digest is worked out here from the ids and hashes alone, so the server's answer
    // has to agree with artifactState2Digest over the same three artifacts.
    EXPECT_EQ(test::run(student.getState2()),
              artifactState2Digest({{one, sha256Hex(oneBytes)},
                                    {two, sha256Hex(QByteArray("two"))},
                                    {three, sha256Hex(QByteArray("three"))}}));

    const DownloadedArtifact single = test::run(student.downloadArtifact(one));
    EXPECT_EQ(single.artifactId, one);
    EXPECT_EQ(single.sha256, sha256Hex(oneBytes));
    EXPECT_EQ(single.bytes, oneBytes);
    // The middle id belongs to no artifact. It is left out of the answer without failing the
    // batch, and the other two come back in the order asked for, which differs from the listing's
    // order.
    const std::vector<DownloadedArtifact> batch =
        test::run(student.downloadArtifactBatch({two, QStringLiteral("student_kp:999:1:x"), one}));
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].artifactId, two);
    EXPECT_EQ(batch[0].bytes, "two");
    EXPECT_EQ(batch[1].artifactId, one);
    EXPECT_EQ(batch[1].bytes, oneBytes);

    // Ids are opaque: what a key holds reaches the server and comes back as it is.
    const QString odd = t.kpId(QStringLiteral("a+b %41&c=d \"q\" \\ \t 数"));
    test::run(student.uploadArtifact(odd, sha256Hex(QByteArray("odd")), "odd", QString(), false));
    EXPECT_EQ(test::run(student.downloadArtifact(odd)).artifactId, odd);
    const ArtifactState1Result withOdd = test::run(student.getState1());
    ASSERT_EQ(withOdd.items.size(), 4u);
    EXPECT_EQ(withOdd.items[3].artifactId, odd);

    // The first delete names the hash the server holds. The second finds the artifact already gone
    // and must still succeed, so a delete can be repeated. Of the four artifacts three remain.
    test::run(student.deleteArtifact(two, sha256Hex(QByteArray("two"))));
    test::run(student.deleteArtifact(two, QString()));
    EXPECT_EQ(test::run(student.getState1()).items.size(), 3u);
}

TEST_F(ArtifactSyncApiServiceServer, AStaleBaseConflictsAndOverwriteServerWins)
{
    const ArtifactSyncApiService student = clientOf(t.student);
    const QString id = t.kpId(QStringLiteral("1"));
    // The first upload has an empty base because nothing is stored yet; the second names the hash
    // of v1, which is what the server holds at that moment. Both are taken, and from here on v1 is
    // a stale base.
    test::run(student.uploadArtifact(id, sha256Hex(QByteArray("v1")), "v1", QString(), false));
    test::run(student.uploadArtifact(id, sha256Hex(QByteArray("v2")), "v2", sha256Hex(QByteArray("v1")), false));

    EXPECT_THROW(test::run(student.uploadArtifact(id, sha256Hex(QByteArray("v3")), "v3", sha256Hex(QByteArray("v1")),
                                                  false)),
                 ArtifactConflictException);
    // An empty base is no way around the rule: it claims that nothing is stored, which is false
    // once v2 is there. The exception is caught by hand so that its text can be checked as well as
    // its type.
    try {
        test::run(student.uploadArtifact(id, sha256Hex(QByteArray("v3")), "v3", QString(), false));
        ADD_FAILURE() << "an upload based on nothing was taken over v2";
    } catch (const ArtifactConflictException &conflict) {
        EXPECT_EQ(conflict.message(), "Artifact conflict: base_mismatch");
    }
    // A batch entry is held to the same base rule. EXPECT_THROW also accepts types derived from
    // the one named, so this line checks that the batch fails, not which kind of failure it is.
    EXPECT_THROW(test::run(student.uploadArtifactBatch({pending(id, "v3", sha256Hex(QByteArray("v1")))})),
                 ArtifactSyncApiException);
    // The base is as stale as in the refused batch, and only the overwrite flag differs. The
    // download that follows shows v4, so the flag sets the base comparison aside.
    test::run(student.uploadArtifactBatch({pending(id, "v4", sha256Hex(QByteArray("v1")), true)}));
    EXPECT_EQ(test::run(student.downloadArtifact(id)).bytes, "v4");

    // A hash that is not of the bytes writes nothing.
    try {
        // Overwrite is set so that a base conflict cannot be the cause of the refusal; what
        // remains is the hash of "v5" sent with the bytes "not v5". The flag therefore does not
        // switch off the hash check.
        test::run(student.uploadArtifact(id, sha256Hex(QByteArray("v5")), "not v5", QString(), true));
        ADD_FAILURE() << "the mismatched upload was taken";
    } catch (const ArtifactSyncApiException &refused) {
        EXPECT_TRUE(refused.message().contains(QLatin1String("does not match"))) << refused.message().toStdString();
    }
    EXPECT_EQ(test::run(student.downloadArtifact(id)).bytes, "v4");
}

TEST_F(ArtifactSyncApiServiceServer, AWriteRepeatedAfterTheServerAppliedItSettlesInStep)
{
    // The client sends a write again when it never got the first answer:
    // the server then holds the bytes already, and its base is stale.
    const ArtifactSyncApiService student = clientOf(t.student);
    const QString one = t.kpId(QStringLiteral("1"));
    const QString two = t.kpId(QStringLiteral("2"));
    test::run(student.uploadArtifactBatch({pending(one, "v1"), pending(two, "v1")}));
    // Both entries name v1 as their base. That is current when the list is sent the first time and
    // stale the second time, when the server already holds v2.
    const std::vector<PendingArtifactUpload> again = {pending(one, "v2", sha256Hex(QByteArray("v1"))),
                                                      pending(two, "v2", sha256Hex(QByteArray("v1")))};
    test::run(student.uploadArtifactBatch(again));
    // Taken between the two identical batches, so the later comparison shows that the repeats left
    // the digest as it was.
    const QString state = test::run(student.getState2());
    test::run(student.uploadArtifactBatch(again));
    // The single upload follows the same rule as the batch: a stale base is accepted when the
    // bytes sent are the ones already stored.
    test::run(student.uploadArtifact(one, sha256Hex(QByteArray("v2")), "v2", sha256Hex(QByteArray("v1")), false));
    EXPECT_EQ(test::run(student.getState2()), state);
    EXPECT_EQ(test::run(student.downloadArtifact(two)).bytes, "v2");

    // Other bytes on that stale base still conflict.
    EXPECT_THROW(test::run(student.uploadArtifact(one, sha256Hex(QByteArray("v3")), "v3", sha256Hex(QByteArray("v1")),
                                                  false)),
                 ArtifactConflictException);
}

TEST_F(ArtifactSyncApiServiceServer, TheCourseTeacherReadsAStudentsArtifactsAndCannotWriteThem)
{
    const QString id = t.kpId(QStringLiteral("3"));
    // The client here is a temporary that lives until the end of this statement. That is enough
    // because test::run returns only after the upload has finished; a task kept for later would
    // outlive its client.
    test::run(clientOf(t.student).uploadArtifact(id, sha256Hex(QByteArray("work")), "work", QString(), false));
    const ArtifactSyncApiService teacher = clientOf(t.teacher);

    // The teacher is not the owner of these artifacts, so the request names the student and the
    // course whose artifacts it wants to see.
    const ArtifactState1Result view = test::run(teacher.getState1(
        {.artifactClass = QStringLiteral("student_kp"), .studentUserId = t.student.userId, .courseId = t.course}));
    ASSERT_EQ(view.items.size(), 1u);
    EXPECT_EQ(view.items[0].artifactId, id);
    EXPECT_EQ(test::run(teacher.downloadArtifact(id)).bytes, "work");

    // The two writes return different task types, so each is wrapped as a function returning a
    // void task and one loop can check both. The upload wrapper is a coroutine that reads its
    // captures through the closure, which the loop variable keeps alive until test::run is done.
    for (auto write : {std::function<QCoro::Task<void>()>([&]() -> QCoro::Task<void> {
                           // Overwrite is set, so the student's existing version cannot cause a
                           // conflict and the refusal has to come from who is writing.
                           QCoro::Task<UploadArtifactResult> uploading =
                               teacher.uploadArtifact(id, sha256Hex(QByteArray("mine")), "mine", QString(), true);
                           co_await std::move(uploading);
                       }),
                       std::function<QCoro::Task<void>()>([&] { return teacher.deleteArtifact(id, QString()); })}) {
        try {
            test::run(write());
            ADD_FAILURE() << "the teacher's write was taken";
        } catch (const ArtifactSyncApiException &refused) {
            EXPECT_EQ(refused.message(), "Only the student an artifact belongs to may write it.");
        }
    }
    // Read again after both refusals, this shows that neither the upload nor the delete touched
    // the stored bytes.
    EXPECT_EQ(test::run(teacher.downloadArtifact(id)).bytes, "work");
}

TEST_F(ArtifactSyncApiServiceServer, AnEnrolledStudentListsTheCourseBundleAfterTheTeacherUploadsIt)
{
    const ArtifactSyncApiService student = clientOf(t.student);
    // Listing before the upload gives an empty result and no error, so the single item found later
    // must come from the upload in between.
    EXPECT_TRUE(test::run(student.getState1({.artifactClass = QStringLiteral("course_bundle")})).items.empty());
    const std::string bundle = test::zipBytes(QStringLiteral("outline"));
    // This upload bypasses the client and uses the fixture's HTTP call, whose JSON answer supplies
    // the version id compared below. The status is asserted first, so a refused upload ends the
    // test with the server's reply shown.
    const test::HttpAnswer uploaded = t.upload(t.bundleSlot(), bundle);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;

    const ArtifactState1Result listed = test::run(student.getState1({.artifactClass = QStringLiteral("course_bundle")}));
    ASSERT_EQ(listed.items.size(), 1u);
    const ArtifactState1Item &item = listed.items[0];
    EXPECT_EQ(item.artifactId, QStringLiteral("course_bundle:%1").arg(t.course));
    EXPECT_EQ(item.courseId, t.course);
    EXPECT_EQ(item.teacherUserId, t.teacher.userId);
    EXPECT_EQ(item.bundleVersionId, uploaded.json.at("bundle_version_id").get<qint64>());
    const std::vector<DownloadedArtifact> downloaded = test::run(student.downloadArtifactBatch({item.artifactId}));
    ASSERT_EQ(downloaded.size(), 1u);
    EXPECT_EQ(sha256Hex(downloaded[0].bytes), item.sha256);
    EXPECT_EQ(downloaded[0].bytes.toStdString(), bundle);
    // The base is the current hash, the hash fits the bytes and overwrite is set, so neither a
    // conflict nor a mismatch explains the refusal: an enrolled student may read the bundle but
    // not write it.
    EXPECT_THROW(test::run(student.uploadArtifact(item.artifactId, sha256Hex(QByteArray("x")), "x", item.sha256, true)),
                 ArtifactSyncApiException);
}

} // namespace
