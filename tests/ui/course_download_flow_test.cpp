// Installing a marketplace course from the page against the in-process
// server, with real bundles built by the course services: the course and
// its links, the student's prompt settings from the bundle's metadata, the
// installed-version bookkeeping, the checked import that writes all or
// nothing, the session sync, and the temporary zip.

#include "marketplace_test_support.h"

#include "common/legacy_brand.h"
#include "platform/standard_folders.h"
#include "services/enrollment_sync_fixture.h"
#include "services/course/course_artifact_service.h"
#include "services/device/secure_storage_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "support/cutting_relay.h"
#include "ui/pages/course_download_flow.h"
#include "ui/shell/app_context.h"

#include <limits>

namespace corvida::test {
namespace {

// "bundle_*.zip" files left in the temporary folder.
QStringList temporaryBundles()
{
    // The fixture checks this list before and after each test, so a zip left behind by a download
    // fails the test that made it.
    return QDir(StandardFolders::temporary()).entryList({QStringLiteral("bundle_*.zip")}, QDir::Files);
}

// The placeholders matter: a review template without kp_description is refused, as the
// bad-template test shows. Tests append text to these constants to get a different but still valid
// template.
const QString kLearn = QStringLiteral("{{kp_description}} {{lesson_content}} {{student_input}}");
const QString kReview = QStringLiteral("{{kp_description}} {{student_input}}");

// Keys in extra are added to the entry and replace those of the same name. Tests use it to name
// the student an entry is meant for.
Json templateEntry(const char *name, const QString &content, const char *scope, Json extra = Json::object())
{
    Json entry{{"prompt_name", name}, {"content", toStd(content)}, {"scope", scope}};
    entry.update(extra);
    return entry;
}

Json document(Json templates, Json profiles = Json::array(), Json passConfigs = Json::array())
{
    return Json{{"schema", kPromptBundleSchema},
                {"prompt_templates", std::move(templates)},
                {"student_prompt_profiles", std::move(profiles)},
                {"student_pass_configs", std::move(passConfigs)}};
}

// The course must be declared before the enrollment, because members are initialised in that order
// and the enrollment needs the course id. Both exist before a test body runs.
class CourseDownloadTest : public MarketplacePageFixture {
protected:
    qint64 course = addCourse(QStringLiteral("Algebra"));
    qint64 enrollment = enroll(course, student);

    void SetUp() override { EXPECT_TRUE(temporaryBundles().isEmpty()); }
    void TearDown() override { EXPECT_TRUE(temporaryBundles().isEmpty()); }

    AppDatabase &db() { return *h.services()->database; }
    SecureStorageService &storage() { return *h.services()->secureStorage; }
    // This is the id in the local database. It is not student.userId, the server's id, under which
    // the version and sync bookkeeping is stored.
    qint64 sam() { return h.currentUser()->id; }

    std::string uploaded; // the last bundle's bytes

    // Each call uploads another bundle version of the same two-node course and returns the
    // version's id. Without metadata the bundle carries no prompt settings to import.
    qint64 upload(const std::optional<Json> &metadata)
    {
        uploaded = buildCourseBundle(QStringLiteral("algebra"), QStringLiteral("1 Numbers\n2 Fractions"),
                                     {QStringLiteral("1"), QStringLiteral("2")}, metadata)
                       .toStdString();
        return uploadBundle(course, uploaded);
    }

    // Reloads the page (the card learns the latest version), taps "Download
    // Course" and waits for the message; the message.
    QString download()
    {
        run(page->load());
        PageHarness::settle();
        // The old message has to go before the tap, or the wait below could end on the result of
        // an earlier download.
        page->messageCard()->clear();
        const QString name = QStringLiteral("course_action_%1").arg(course);
        EXPECT_TRUE(h.click(name));
        EXPECT_TRUE(waitUntil(
            [&] {
                // The button is looked up again on each poll instead of being kept across page
                // updates. Waiting for it to be enabled as well as for a message means the action
                // has finished, so a test may start another download straight away.
                QPushButton *action = button("course_action_", course);
                return message().has_value() && action && action->isEnabled();
            },
            20000));
        return message().value_or(QString());
    }

    std::optional<CourseVersion> installed()
    {
        const std::optional<qint64> id = db().getCourseVersionIdForRemoteCourse(course);
        return id ? db().getCourseVersionById(*id) : std::nullopt;
    }

    // Every stored prompt setting, as comparable text.
    QStringList promptSettings()
    {
        // Row ids are part of the text, so replacing a row by an equal one under a new id also
        // shows up as a change. Inactive templates are included too.
        QStringList rows;
        // A missing course key or student becomes "-", so "-|-" marks a setting that applies to
        // all of the teacher's courses and students.
        const auto key = [](const std::optional<QString> &courseKey, std::optional<qint64> studentId) {
            return QStringLiteral("%1|%2").arg(courseKey.value_or(QStringLiteral("-")),
                                               studentId ? QString::number(*studentId) : QStringLiteral("-"));
        };
        for (const PromptTemplate &row : db().promptTemplates().select()) {
            rows << QStringLiteral("template %1 %2 %3 %4 %5")
                        .arg(row.id)
                        .arg(row.promptName, key(row.courseKey, row.studentId), row.content)
                        .arg(row.isActive);
        }
        for (const StudentPromptProfile &row : db().studentPromptProfiles().select()) {
            rows << QStringLiteral("profile %1 %2 %3 %4")
                        .arg(row.id)
                        .arg(key(row.courseKey, row.studentId), row.gradeLevel.value_or(QString()),
                             row.interests.value_or(QString()));
        }
        for (const StudentPassConfig &row : db().studentPassConfigs().select()) {
            rows << QStringLiteral("pass %1 %2 %3").arg(row.courseVersionId).arg(row.studentId).arg(row.easyWeight);
        }
        return rows;
    }

    // The active templates as "<name> <course key or -> <student or ->".
    QStringList activeTemplates()
    {
        QStringList rows;
        auto &templates = db().promptTemplates();
        for (const PromptTemplate &row : templates.select(templates.col.isActive == true)) {
            rows << QStringLiteral("%1 %2 %3")
                        .arg(row.promptName, row.courseKey ? QStringLiteral("K") : QStringLiteral("-"),
                             row.studentId ? QString::number(*row.studentId) : QStringLiteral("-"));
        }
        // Sorting frees the comparison from the order in which the import wrote the rows.
        rows.sort();
        return rows;
    }
};

TEST_F(CourseDownloadTest, AFirstDownloadInstallsTheCourseWithThisStudentsPromptSettings)
{
        // Only entries that fit this student may arrive. "SAM" matches sam despite the capitals,
        // while id 0 with an empty name matches nobody. Entries for sue, the unknown scope
        // "galaxy" and the plain string are passed over without failing the download.
        const qint64 version = upload(document(
        Json::array({templateEntry("learn", kLearn, "teacher"),
                     templateEntry("review", kReview, "student_course", {{"student_username", "SAM"}}),
                     templateEntry("learn", kLearn, "student_global", {{"student_remote_user_id", 0}, {"student_username", ""}}),
                     templateEntry("learn", kLearn, "student", {{"student_username", "sue"}}),
                     templateEntry("review", kReview, "galaxy"), Json("not an object")}),
        Json::array({Json{{"scope", "course"}, {"grade_level", "Year 5"}},
                     Json{{"scope", "student_global"}, {"student_remote_user_id", student.userId}, {"interests", "chess"}},
                     Json{{"scope", "student"}, {"student_username", "sue"}, {"interests", "darts"}}}),
        Json::array({Json{{"student_username", "sue"}, {"easy_weight", 0.9}},
                     Json{{"student_remote_user_id", student.userId}, {"easy_weight", 0.1}}})));
    open(QStringLiteral("sam"));

    EXPECT_EQ(download(), QStringLiteral("Course downloaded."));
    EXPECT_FALSE(page->messageCard()->isError());

    const std::optional<CourseVersion> cv = installed();
    ASSERT_TRUE(cv);
    EXPECT_EQ(db().getCourseNodes(cv->id).size(), 2u);
    // The one assignment is the local link between the student and the new course.
    EXPECT_EQ(db().getAssignmentsForCourse(cv->id).size(), 1u);
    const std::optional<User> localTeacher = db().getUserById(cv->teacherId);
    ASSERT_TRUE(localTeacher);
    // The local teacher row carries the server's teacher id, which ties the course to the same
    // person on both sides.
    EXPECT_EQ(localTeacher->remoteUserId, teacher.userId);
    EXPECT_EQ(localTeacher->role, QStringLiteral("teacher"));

    const QString s = QString::number(sam());
    // Of the six template entries two remain: the teacher-wide "learn", and "review" bound to this
    // course and student.
    EXPECT_EQ(activeTemplates(), (QStringList{QStringLiteral("learn - -"), QStringLiteral("review K ") + s}));
    // The two optional values choose the scope: a key alone means the course, a student alone
    // means that student in all courses.
    const auto profile = [&](const std::optional<QString> &key, std::optional<qint64> student) {
        return db().getStudentPromptProfile(cv->teacherId, {key, student});
    };
    ASSERT_TRUE(profile(cv->sourcePath, std::nullopt));
    EXPECT_EQ(profile(cv->sourcePath, std::nullopt)->gradeLevel, QStringLiteral("Year 5"));
    ASSERT_TRUE(profile(std::nullopt, sam()));
    EXPECT_EQ(profile(std::nullopt, sam())->interests, QStringLiteral("chess"));
    // Two of the three profiles are stored; the one for sue is not.
    EXPECT_EQ(db().studentPromptProfiles().select().size(), 2u);
    const ResolvedStudentPassRule rule = db().resolveStudentPassRule({.studentId = sam(), .courseVersionId = cv->id});
    // The bundle gave only easy_weight, so the other three values come from the defaults. A 0.9 in
    // first place would mean that sue's entry had been applied.
    EXPECT_EQ(std::vector<double>({rule.easyWeight(), rule.mediumWeight(), rule.hardWeight(), rule.passThreshold()}),
              std::vector<double>({0.1, 0.5, 1.0, 1.0}));

    // The download itself is the course's content bundle, byte for byte.
    const std::optional<CourseArtifactManifest> cached =
        run(h.services()->courseArtifactService->readCourseArtifacts(cv->id));
    ASSERT_TRUE(cached);
    QFile contentBundle(cached->contentBundlePath);
    ASSERT_TRUE(contentBundle.open(QIODevice::ReadOnly));
    // Comparing inside EXPECT_TRUE keeps the zip's bytes out of the failure output, where
    // EXPECT_EQ would print them.
    EXPECT_TRUE(contentBundle.readAll().toStdString() == uploaded);

    // The import time and the sync state checked next are kept under the server's user id as well,
    // and later downloads rely on this bookkeeping to decide whether to import.
    EXPECT_EQ(storage().readInstalledCourseBundleVersion(course, student.userId), version);
    EXPECT_TRUE(storage().readPromptMetadataAppliedAt(course, student.userId));
    EXPECT_TRUE(storage().readSyncItemState(QStringLiteral("enrollment_sync_student_bundle"), student.userId,
                                            QStringLiteral("course:%1").arg(course)));
}

TEST_F(CourseDownloadTest, NoBundleVersionStopsAtOnceAndAnUnsupportedSchemaImportsNothing)
{
    open(QStringLiteral("sam"));
    CatalogCourse noBundle = page->courses().front();
    // The flow is called on a changed copy of the course, because the server's own course would
    // have to lose its bundle for the page to show this state. No request may go out.
    noBundle.latestBundleVersionId = 0;
    run(page->downloadBundle(noBundle));
    EXPECT_EQ(message(), QStringLiteral("Bundle: Not uploaded yet."));
    EXPECT_TRUE(page->messageCard()->isError());
    EXPECT_FALSE(installed());
    EXPECT_EQ(h.server().requestCount("GET", "/api/bundles/download"), 0);

    Json foreign = document(Json::array({templateEntry("learn", kLearn, "teacher")}));
    // The template in this document is valid, so only the schema name can be the reason that
    // nothing is imported. The course itself still installs and the message reports success.
    foreign["schema"] = "someone_elses_schema";
    upload(foreign);
    EXPECT_EQ(download(), QStringLiteral("Course downloaded."));
    EXPECT_TRUE(installed());
    EXPECT_TRUE(promptSettings().isEmpty());
}

TEST_F(CourseDownloadTest, AVersionNotNewerIsReloadedWithoutImportAndLocalEditsKeepANewerOneOut)
{
    upload(document(Json::array({templateEntry("learn", kLearn, "teacher")})));
    open(QStringLiteral("sam"));
    ASSERT_EQ(download(), QStringLiteral("Course downloaded."));
    const qint64 courseVersionId = installed()->id;
    const qint64 localTeacher = installed()->teacherId;
    // The student's own teacher-wide change after the import.
    db().insertPromptTemplate({.teacherId = localTeacher, .scope = {}, .promptName = QStringLiteral("learn")},
                              kLearn + QStringLiteral(" mine"));
    // Taken after the student's edit, so the comparison below fails if the second download puts
    // the bundle's "learn" back in place of the edited one.
    const QStringList before = promptSettings();

    // The same version again: reloaded over the same course version, nothing imported.
    EXPECT_EQ(download(), QStringLiteral("Course downloaded."));
    // Reloading must keep the local course version id, because rows such as assignments and pass
    // rules refer to it.
    EXPECT_EQ(installed()->id, courseVersionId);
    EXPECT_EQ(promptSettings(), before);

    // A newer version after a student-wide template written since the import: recorded, not imported.
    const qint64 newer = upload(document(Json::array({templateEntry("learn", kLearn + QStringLiteral(" v2"), "teacher")})));
    const QDateTime appliedAt = *storage().readPromptMetadataAppliedAt(course, student.userId);
    // Writing the row directly lets the test choose createdAt. A minute past the import time makes
    // the edit clearly newer, however quickly the test runs.
    db().promptTemplates().insert({.teacherId = localTeacher,
                                   .courseKey = std::nullopt,
                                   .studentId = sam(),
                                   .promptName = QStringLiteral("review"),
                                   .content = kReview,
                                   .isActive = true,
                                   .createdAt = appliedAt.addSecs(60)});
    const QStringList edited = promptSettings();
    EXPECT_EQ(download(), QStringLiteral("Course downloaded. Local prompt/profile changes were preserved; remote prompt "
                                         "metadata was not applied."));
    // The newer version is recorded although its prompt settings were left out, since the course
    // content itself was installed.
    EXPECT_EQ(storage().readInstalledCourseBundleVersion(course, student.userId), newer);
    EXPECT_EQ(promptSettings(), edited);
    EXPECT_EQ(installed()->id, courseVersionId);
}

TEST_F(CourseDownloadTest, ABadTemplateOrAWrongTypedValueFailsAndLeavesEveryPromptSettingAsItWas)
{
    const qint64 first = upload(document(Json::array({templateEntry("learn", kLearn, "teacher"),
                                                      templateEntry("review", kReview, "student_global",
                                                                    {{"student_username", "sam"}})}),
                                         Json::array({Json{{"scope", "teacher"}, {"grade_level", "Year 5"}}}),
                                         Json::array({Json{{"student_username", "sam"}, {"pass_threshold", 0.8}}})));
    open(QStringLiteral("sam"));
    ASSERT_EQ(download(), QStringLiteral("Course downloaded."));
    const QStringList imported = promptSettings();
    // Two templates, one profile and one pass rule. Starting with a row of each kind lets the
    // cases below show that a failed import touches none of them.
    ASSERT_EQ(imported.size(), 4);

    struct Case {
        const char *name;
        Json metadata;
        QString expected;
    };
    // Each case puts a valid, changed "learn" template beside the bad entry, so an import that
    // wrote before checking everything would leave " new" behind. Two of the bad entries are meant
    // for sue: entries for other students are checked too. The unclosed "{{ bad" adds nothing
    // after "invalid=".
    const std::vector<Case> cases{
        {"a review template without kp_description meant for another student",
         document(Json::array({templateEntry("learn", kLearn + QStringLiteral(" new"), "teacher"),
                               templateEntry("review", QStringLiteral("{{student_input}} {{nonsense}} {{ bad"), "student",
                                             {{"student_username", "sue"}})})),
         QStringLiteral("Download failed: Downloaded prompt metadata is invalid for \"review\" scope \"student\". "
                        "missing=kp_description unknown=nonsense invalid=")},
        {"a number where a text belongs",
         document(Json::array({templateEntry("learn", kLearn + QStringLiteral(" new"), "teacher")}),
                  Json::array({Json{{"scope", "teacher"}, {"grade_level", 5}}})),
         QStringLiteral("Download failed: JSON value grade_level is not a string")},
        {"a text where a number belongs",
         document(Json::array({templateEntry("learn", kLearn + QStringLiteral(" new"), "teacher")}), Json::array(),
                  Json::array({Json{{"student_username", "sue"}, {"easy_weight", "heavy"}}})),
         QStringLiteral("Download failed: JSON value easy_weight is not a number")},
    };
    for (const Case &c : cases) {
        // Each upload is newer than the installed version, so the import is really attempted. As
        // no failure records its version, every case starts from the same state.
        upload(c.metadata);
        EXPECT_EQ(download(), c.expected) << c.name;
        EXPECT_TRUE(page->messageCard()->isError()) << c.name;
        EXPECT_EQ(promptSettings(), imported) << c.name;
        EXPECT_EQ(storage().readInstalledCourseBundleVersion(course, student.userId), first) << c.name;
    }
}

TEST_F(CourseDownloadTest, AStudentWithoutAServerIdImportsOnEveryDownloadAndRecordsNothing)
{
    upload(document(Json::array({templateEntry("learn", kLearn, "teacher")})));
    open(QStringLiteral("sam"));
    // The server id is removed only after the page has opened with the signed-in student.
    db().users().update({.remoteUserId = std::nullopt}, db().users().col.id == sam());
    // The row was changed behind the auth controller's back, so it has to read the user again
    // before the download uses it.
    run(h.context().auth->refreshCurrentUser());
    ASSERT_FALSE(h.currentUser()->remoteUserId);

    ASSERT_EQ(download(), QStringLiteral("Course downloaded."));
    // Switching off the imported template makes a second import visible: the bundle version is
    // unchanged, and only importing it again can bring "learn" back.
    db().clearActivePromptTemplates({.teacherId = installed()->teacherId, .scope = {}, .promptName = QStringLiteral("learn")});
    ASSERT_TRUE(activeTemplates().isEmpty());
    ASSERT_EQ(download(), QStringLiteral("Course downloaded."));
    EXPECT_EQ(activeTemplates(), QStringList{QStringLiteral("learn - -")});
    // The bookkeeping is keyed by the server's user id, so without one there is nothing to store
    // it under and no version to compare with next time.
    EXPECT_FALSE(storage().readInstalledCourseBundleVersion(course, student.userId));
    EXPECT_FALSE(storage().readPromptMetadataAppliedAt(course, student.userId));
    EXPECT_FALSE(storage().readSyncItemState(QStringLiteral("enrollment_sync_student_bundle"), student.userId,
                                             QStringLiteral("course:%1").arg(course)));
}

TEST_F(CourseDownloadTest, AFailingSessionSyncIsReportedAfterTheCourseIsInstalled)
{
    const qint64 version = upload(std::nullopt);
    // A file where the student's artifact folder belongs: the sync cannot
    // keep its manifest. (One bad artifact on the server no longer fails a sync.)
    test::writeBytes(StandardFolders::documents() +
                         QStringLiteral("/sync_artifacts/student_kp/%1").arg(student.userId),
                     "not a folder");
    open(QStringLiteral("sam"));

    const QString shown = download();
    // Only the start is compared, because the rest is the text of the underlying error.
    EXPECT_TRUE(shown.startsWith(
        QStringLiteral("Download failed: Course downloaded, but student session/progress sync failed: ")))
        << shown.toStdString();
    EXPECT_TRUE(installed());
    // The version is recorded even though the sync failed: installing comes first, and a failed
    // sync does not undo it.
    EXPECT_EQ(storage().readInstalledCourseBundleVersion(course, student.userId), version);
}

TEST_F(CourseDownloadTest, ADownloadTheCacheCannotTakeStillInstallsTheOneCourseTheNextDownloadReloads)
{
    upload(std::nullopt);
    // A file where the course cache's folder belongs.
    const QString blocker = StandardFolders::documents() + QStringLiteral("/sync_artifacts/courses");
    test::writeBytes(blocker, "not a folder");
    open(QStringLiteral("sam"));

    const QString failed = download();
    EXPECT_TRUE(failed.startsWith(QStringLiteral("Download failed: "))) << failed.toStdString();
    EXPECT_TRUE(page->messageCard()->isError());
    // The course, its assignment and its teacher are already in the database when the cache step
    // fails, so a failed message does not mean that nothing was installed.
    const std::optional<CourseVersion> first = installed();
    ASSERT_TRUE(first);
    EXPECT_EQ(db().getAssignmentsForCourse(first->id).size(), 1u);
    const std::optional<User> localTeacher = db().getUserById(first->teacherId);
    ASSERT_TRUE(localTeacher);
    EXPECT_EQ(localTeacher->remoteUserId, teacher.userId);

    ASSERT_TRUE(QFile::remove(blocker));
    EXPECT_EQ(download(), QStringLiteral("Course downloaded."));
    // The second download must find the course version left by the first one and reuse it. A
    // second row here would mean a duplicate course for the student.
    EXPECT_EQ(db().courseVersions().select().size(), 1u);
    ASSERT_TRUE(installed());
    EXPECT_EQ(installed()->id, first->id);
    // With the blocking file gone, the reload also fills the cache that the first attempt could
    // not write.
    EXPECT_TRUE(run(h.services()->courseArtifactService->readCourseArtifacts(first->id)));
}

TEST_F(CourseDownloadTest, ClosingThePageMidDownloadStillInstallsTheCourse)
{
    const qint64 version = upload(document(Json::array({templateEntry("learn", kLearn, "teacher")})));
    open(QStringLiteral("sam"));
    run(page->load());
    PageHarness::settle();
    // This only taps and does not wait as download() does, so the page can be closed while the
    // work is still going on.
    ASSERT_TRUE(h.click(QStringLiteral("course_action_%1").arg(course)));
    ASSERT_TRUE(h.navigator().pop());
    PageHarness::settle();
    // The page must really be gone here, or the rest would only repeat an ordinary download.
    ASSERT_FALSE(page);

    // With no page there is no message to wait for, so the recorded version serves as the sign
    // that the install went through.
    ASSERT_TRUE(waitUntil([&] { return storage().readInstalledCourseBundleVersion(course, student.userId) == version; },
                          20000));
    // The zip may still be there when the version is recorded. Waiting for it to go keeps the
    // check in TearDown from running too early.
    ASSERT_TRUE(waitUntil([] { return temporaryBundles().isEmpty(); }));
    EXPECT_TRUE(installed());
    EXPECT_EQ(activeTemplates(), QStringList{QStringLiteral("learn - -")});
}

// A proxy cuts every send of the download: the message says how often it
// was tried and that nothing changed, and the course installed before is
// what the device keeps.
TEST_F(CourseDownloadTest, ADownloadCutOnEverySendSaysHowOftenItWasTriedAndChangesNothing)
{
    upload(std::nullopt);
    open(QStringLiteral("sam"));
    ASSERT_EQ(download(), QStringLiteral("Course downloaded."));
    const std::optional<CourseVersion> before = installed();
    ASSERT_TRUE(before);
    const qint64 installedVersion = *storage().readInstalledCourseBundleVersion(course, student.userId);
    // The newer bundle has three nodes against the installed two, so the node count at the end
    // would reveal a partial install.
    const std::string newer =
        buildCourseBundle(QStringLiteral("algebra2"), QStringLiteral("1 Numbers\n2 Fractions\n3 Decimals"),
                          {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}, std::nullopt, 64 * 1024)
            .toStdString();
    const qint64 version = uploadBundle(course, newer);
    // The reload gives the page's course entry the new version before it is copied into the
    // request.
    run(page->load());

    // A connection is cut after a tenth of the bundle's size, so the zip can never arrive whole,
    // and the limit on cuts is too high to be reached.
    CuttingRelay relay(quint16(h.server().port()),
                       {.cutAfter = qint64(newer.size()) / 10, .cuts = std::numeric_limits<int>::max()});
    // This separate service sends its requests through the relay. Its sleep returns at once, so
    // pauses between tries cost the test no time.
    const auto api = std::make_shared<MarketplaceApiService>(
        h.services()->secureStorage,
        MarketplaceApiService::Options{.baseUrl = relay.baseUrl(),
                                       .sleep = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; }});
    const std::vector<EnrollmentSummary> enrollments = run(api->listEnrollments());
    ASSERT_EQ(enrollments.size(), 1u);
    // The flow is started without the page, so that it uses the service above and not the page's
    // own connection to the server.
    CourseDownloadFlow::Request request{.course = page->courses().front(),
                                        .bundleVersionId = version,
                                        .user = *h.currentUser(),
                                        .enrollment = enrollments.front(),
                                        .services = h.services(),
                                        .api = api};
    QStringList reported;
    bool failed = false;
    run(CourseDownloadFlow::downloadBundle(request, [&](const QString &text, bool isError) {
        reported << text;
        failed = isError;
    }));

    // The list holds every text reported, so this also demands a single message at the end and
    // none for the separate tries.
    EXPECT_EQ(reported, QStringList{QStringLiteral("Download failed: The download was tried 5 times and the connection "
                                                   "was cut each time. Nothing was installed or changed.")});
    EXPECT_TRUE(failed);
    // The relay's own count confirms the number in the message: five tries, each one cut.
    EXPECT_EQ(relay.cutsMade(), 5);
    ASSERT_TRUE(installed());
    EXPECT_EQ(installed()->id, before->id);
    EXPECT_EQ(db().getCourseNodes(before->id).size(), 2u);
    EXPECT_EQ(storage().readInstalledCourseBundleVersion(course, student.userId), installedVersion);
    // Partly received data must not stay behind either. TearDown looks only for "bundle_*.zip", so
    // the ".part" files need this check of their own.
    EXPECT_TRUE(QDir(StandardFolders::temporary()).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty());
}

} // namespace
} // namespace corvida::test
