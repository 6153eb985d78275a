/*
 * Checks two adapters that hand stored data to tutoring: one loads the LLM settings, the other
 * resolves the prompt texts for a student. Each test writes through the repository or the database
 * and reads back through the adapter, so a stale or altered copy in between shows up as a
 * difference.
 */
#include "services/tutoring/tutoring_ports.h"

#include "db/app_database.h"
#include "services/device/settings_repository.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;

TEST(TutoringPorts, LlmSettingsFollowTheSettingsRowOnEveryLoad)
{
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    // The test and the source share this one repository, so the update below reaches the source
    // without any call to it. The database is declared first and is therefore destroyed last.
    auto settings = std::make_shared<SettingsRepository>(*db);
    SettingsLlmSettingsSource source(settings);

    const LlmSettings defaults = test::run(source.loadLlmSettings());
    EXPECT_EQ(defaults.model, QString::fromLatin1(SettingsRepository::kDefaultModel));
    EXPECT_EQ(defaults.maxTokens, SettingsRepository::kDefaultMaxTokens);
    EXPECT_EQ(defaults.llmMode, QString::fromLatin1(SettingsRepository::kDefaultLlmMode));

    SettingsUpdate update;
    update.baseUrl = QStringLiteral("http://127.0.0.1:9/v1");
    update.model = QStringLiteral("tutor-model");
    update.reasoningEffort = QStringLiteral("high");
    update.llmMode = QStringLiteral("REPLAY");
    update.maxTokens = 1234;
    update.timeoutSeconds = 42;
    settings->update(update);

    // This is the same source object that already returned the defaults, so an answer remembered
    // from the first load would fail here.
    const LlmSettings changed = test::run(source.loadLlmSettings());
    EXPECT_EQ(changed.baseUrl, QStringLiteral("http://127.0.0.1:9/v1"));
    EXPECT_EQ(changed.model, QStringLiteral("tutor-model"));
    EXPECT_EQ(changed.reasoningEffort, QStringLiteral("high"));
    EXPECT_EQ(changed.llmMode, QStringLiteral("REPLAY"));
    EXPECT_EQ(changed.maxTokens, 1234);
    EXPECT_EQ(changed.timeoutSeconds, 42);
}

TEST(TutoringPorts, StudentPromptContextComesFromTheStoredProfiles)
{
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    const qint64 teacher = db->createUser({.username = QStringLiteral("t"), .pinHash = QStringLiteral("h"),
                                           .role = QStringLiteral("teacher")});
    // No student is named, and the profile is stored and looked up with the same scope.
    const PromptScope scope{.courseKey = QStringLiteral("math"), .studentId = std::nullopt};
    StudentPromptProfileFields fields;
    fields.gradeLevel = QStringLiteral("Grade 7");
    db->upsertStudentPromptProfile(teacher, scope, fields);

    DatabaseStudentPromptContextSource source(*db);
    const StudentPromptTexts texts = source.resolveStudentPromptContext(teacher, scope);
    const StudentPromptContext expected = db->resolveStudentPromptContext(teacher, scope);
    // Without this check the comparisons below would also pass if both sides were empty.
    EXPECT_TRUE(texts.studentProfile.contains(QStringLiteral("Grade 7"))) << texts.studentProfile.toStdString();
    EXPECT_EQ(texts.studentProfile, expected.studentProfile);
    EXPECT_EQ(texts.studentPreferences, expected.studentPreferences);
}
