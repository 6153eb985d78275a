/*
 * Checks how prompt templates are stored per slot, a slot being a teacher, a scope of course
 * folder and student, and a prompt name. Inserting or importing into a slot makes that version the
 * active one and keeps the older ones as history, which the tests read back through a watch. The
 * later tests read the active rows through PromptRepository and its lookup, and count the change
 * notices that writes send out.
 */
#include "db/app_database.h"
#include "services/tutoring/database_prompt_template_lookup.h"
#include "llm/prompt_repository.h"

#include "db_test_util.h"
#include "notice_recorder.h"
#include "prompt_test_values.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace corvida;

namespace {

// With no arguments this is the teacher-wide slot of the learn prompt, having neither course nor
// student, so a test spells out just the parts in which its slot differs.
PromptSlot slot(const PromptScope &scope = {}, const QString &promptName = QStringLiteral("learn"),
                qint64 teacherId = kTeacher)
{
    return {teacherId, scope, promptName};
}

class PromptTemplatesTest : public ::testing::Test {
protected:
    void SetUp() override { db = AppDatabase::open(); }

    // Versions of a slot as (id, active), newest first.
    std::vector<std::pair<qint64, bool>> versions(const PromptSlot &s)
    {
        // A watch delivers its rows later, not inside listen(), so the helper has to wait for the
        // first delivery. The stream is local and dies on return, which keeps its callback from
        // reaching result and done after they are gone. If the wait runs out, the expectation
        // fails and an empty list is returned.
        auto stream = db->watchPromptTemplates(s);
        std::vector<std::pair<qint64, bool>> result;
        bool done = false;
        stream->listen(stream.get(), [&](const std::vector<PromptTemplate> &rows) {
            for (const PromptTemplate &row : rows) {
                result.emplace_back(row.id, row.isActive);
            }
            done = true;
        });
        EXPECT_TRUE(test::waitUntil([&]() { return done; }));
        return result;
    }

    // Rewrites the creation time straight in the table. Times are kept in whole seconds, so two
    // inserts in quick succession could tie; moving one back makes the newest-first order certain.
    void backdate(qint64 id, qint64 seconds)
    {
        db->promptTemplates().update({.createdAt = QDateTime::fromSecsSinceEpoch(seconds)},
                                     db->promptTemplates().col.id == id);
    }

    std::unique_ptr<AppDatabase> db;
};

} // namespace

TEST_F(PromptTemplatesTest, InsertActivateAndClearKeepOneActiveVersionAndTheHistory)
{
    const PromptSlot s = slot({kCourse, 3});
    const qint64 a = db->insertPromptTemplate(s, QStringLiteral("  version A  "));
    backdate(a, 1000);
    // The new version takes over as active, and A stays in the history as inactive.
    const qint64 b = db->insertPromptTemplate(s, QStringLiteral("version B"));
    EXPECT_EQ(versions(s), (std::vector<std::pair<qint64, bool>>{{b, true}, {a, false}}));
    EXPECT_EQ(db->getActivePromptTemplate(s)->content, QStringLiteral("version B"));

    db->setActivePromptTemplate(s, a);
    EXPECT_EQ(versions(s), (std::vector<std::pair<qint64, bool>>{{b, false}, {a, true}}));
    EXPECT_EQ(db->getActivePromptTemplate(s)->content, QStringLiteral("  version A  ")); // stored as passed

    // An id of another slot activates nothing, and the slot is left without one.
    const qint64 foreign = db->insertPromptTemplate(slot({kCourse, std::nullopt}), QStringLiteral("course-wide"));
    db->setActivePromptTemplate(s, foreign);
    EXPECT_EQ(db->getActivePromptTemplate(s), std::nullopt);
    EXPECT_TRUE(db->getActivePromptTemplate(slot({kCourse, std::nullopt}))->isActive);

    db->setActivePromptTemplate(s, b);
    // Clearing deactivates without deleting: both versions are still listed, and the slot has no
    // active one.
    db->clearActivePromptTemplates(s);
    EXPECT_EQ(db->getActivePromptTemplate(s), std::nullopt);
    EXPECT_EQ(versions(s), (std::vector<std::pair<qint64, bool>>{{b, false}, {a, false}}));
}

TEST_F(PromptTemplatesTest, AnIdenticalImportReactivatesTheStoredVersion)
{
    const PromptSlot s = slot();
    // An import is recognised by its content and its creation second. 1700000000250 ms and the
    // 1700000000900 ms used below both fall in second 1700000000, so they count as the same time.
    const QDateTime created = QDateTime::fromMSecsSinceEpoch(1700000000250, Qt::UTC);
    const qint64 imported = db->importPromptTemplate(s, QStringLiteral("metadata text"), created);
    const qint64 edited = db->insertPromptTemplate(s, QStringLiteral("edited locally"));

    // The same content and second, given in another zone and with another fraction.
    const QDateTime sameSecond = QDateTime::fromMSecsSinceEpoch(1700000000900, Qt::UTC).toLocalTime();
    // The local edit was active until here. The repeated import adds no row; it returns the stored
    // id and makes that version active again, so the slot still holds two versions.
    EXPECT_EQ(db->importPromptTemplate(s, QStringLiteral("metadata text"), sameSecond), imported);
    EXPECT_EQ(db->getActivePromptTemplate(s)->id, imported);
    EXPECT_EQ(db->importPromptTemplate(s, QStringLiteral("metadata text"), created), imported);
    EXPECT_EQ(versions(s).size(), 2u);

    // Another time, or content that differs by a blank, is a new version.
    const qint64 later = db->importPromptTemplate(s, QStringLiteral("metadata text"), created.addSecs(1));
    const qint64 spaced = db->importPromptTemplate(s, QStringLiteral("metadata text "), created);
    EXPECT_NE(later, imported);
    EXPECT_NE(spaced, later);
    EXPECT_EQ(db->getActivePromptTemplate(s)->id, spaced);
    // The fraction of 250 ms is gone, since the time is stored as whole seconds.
    EXPECT_EQ(db->getActivePromptTemplate(s)->createdAt, QDateTime::fromSecsSinceEpoch(1700000000));
    EXPECT_EQ(versions(s).size(), 4u);
    EXPECT_NE(edited, 0);
}

TEST_F(PromptTemplatesTest, EachOperationAddressesExactlyOneSlot)
{
    // Five slots that differ in student, course, prompt name or teacher, so an operation that
    // ignored one of these parts would pick up the wrong text below.
    db->insertPromptTemplate(slot({}), QStringLiteral("teacher-wide"));
    db->insertPromptTemplate(slot({std::nullopt, 3}), QStringLiteral("student"));
    db->insertPromptTemplate(slot({QStringLiteral("C:\\Courses\\Math\\"), std::nullopt}), QStringLiteral("course"));
    db->insertPromptTemplate(slot({}, QStringLiteral("review")), QStringLiteral("review prompt"));
    db->insertPromptTemplate(slot({}, QStringLiteral("learn"), 8), QStringLiteral("other teacher"));

    const auto content = [&](const PromptSlot &s) {
        const auto row = db->getActivePromptTemplate(s);
        return row ? row->content : QStringLiteral("<none>");
    };
    // A blank course key is normalized to no key, so this addresses the teacher-wide slot.
    EXPECT_EQ(content(slot({QStringLiteral("   "), std::nullopt})), QStringLiteral("teacher-wide"));
    EXPECT_EQ(content(slot({QStringLiteral(""), 3})), QStringLiteral("student"));
    EXPECT_EQ(content(slot({QStringLiteral("C:/Courses/Math"), std::nullopt})), QStringLiteral("course"));
    EXPECT_EQ(content(slot({QStringLiteral(" C:/Courses//Math/. "), std::nullopt})), QStringLiteral("course"));
    // There is a row for the course and another for student 3, but none for the two together. The
    // database lookup does not fall back to a wider scope, so nothing is found.
    EXPECT_EQ(content(slot({QStringLiteral("C:/Courses/Math"), 3})), QStringLiteral("<none>"));
    EXPECT_EQ(content(slot({std::nullopt, 4})), QStringLiteral("<none>"));
    EXPECT_EQ(content(slot({}, QStringLiteral("review"))), QStringLiteral("review prompt"));
    EXPECT_EQ(content(slot({}, QStringLiteral("learn"), 8)), QStringLiteral("other teacher"));

    // A second insert in one slot leaves the other slots' active versions alone.
    db->insertPromptTemplate(slot({}), QStringLiteral("teacher-wide 2"));
    EXPECT_EQ(content(slot({std::nullopt, 3})), QStringLiteral("student"));
    EXPECT_EQ(content(slot({}, QStringLiteral("learn"), 8)), QStringLiteral("other teacher"));
}

TEST_F(PromptTemplatesTest, ThePromptRepositoryReadsActiveTemplatesThroughTheLookup)
{
    db->insertPromptTemplate(slot({}), QStringLiteral("Teacher-wide {{ student_input }}"));
    db->insertPromptTemplate(slot({QStringLiteral("C:\\Courses\\Math"), 3}), QStringLiteral(" Math for 3 "));
    PromptRepository prompts(std::make_shared<DatabasePromptTemplateLookup>(*db));

    // The repository trims the stored text, which the database itself keeps with its blanks.
    EXPECT_EQ(prompts.loadPrompt(QStringLiteral("learn"), kTeacher, {QStringLiteral("C:/Courses/Math/"), 3}),
              QStringLiteral("Math for 3"));
    // Student 4 has no template for this course, so here the repository falls back to the
    // teacher-wide one. The placeholder comes back unfilled.
    EXPECT_EQ(prompts.loadPrompt(QStringLiteral("learn"), kTeacher, {QStringLiteral("C:/Courses/Math"), 4}),
              QStringLiteral("Teacher-wide {{ student_input }}"));
    db->clearActivePromptTemplates(slot({}));
    // The cache has to be dropped before reading again, so that the next load reflects the cleared
    // slot and not an earlier answer.
    prompts.invalidatePromptCache();
    EXPECT_NE(prompts.loadPrompt(QStringLiteral("learn"), kTeacher, {QStringLiteral("C:/Courses/Math"), 4}),
              QStringLiteral("Teacher-wide {{ student_input }}"));
}

TEST_F(PromptTemplatesTest, EveryWriteNotifiesTheTeacherAloneAfterItsCommit)
{
    test::NoticeRecorder notices(*db);
    const PromptSlot s = slot({kCourse, 3});
    const qint64 id = db->insertPromptTemplate(s, QStringLiteral("a"));
    db->importPromptTemplate(s, QStringLiteral("b"), QDateTime::fromSecsSinceEpoch(5));
    db->setActivePromptTemplate(s, id);
    db->clearActivePromptTemplates(slot({}, QStringLiteral("nothing stored here")));
    db->insertPromptTemplate(slot({}, QStringLiteral("learn"), 0), QStringLiteral("no teacher id"));
    // Five calls give four notices. Clearing a slot that holds nothing still sends one, while the
    // insert for teacher id 0 sends none.
    EXPECT_EQ(notices.userIds(), (std::vector<std::vector<qint64>>(4, {kTeacher})));

    // A failing receiver fails the call, but the write is already committed.
    db->setOnSyncRelevantChange([](const SyncRelevantChange &) { throw std::runtime_error("receiver failed"); });
    // The exception leaves insertPromptTemplate after the commit, so a caller that sees it must
    // not assume the write was undone: c is stored and active, and no transaction stays open.
    EXPECT_THROW(db->insertPromptTemplate(s, QStringLiteral("c")), std::runtime_error);
    EXPECT_EQ(db->getActivePromptTemplate(s)->content, QStringLiteral("c"));
    EXPECT_FALSE(db->inTransaction());
}
