/*
 * Exercises PromptRepository against an in-memory template lookup and an asset folder under the
 * test root, checking which source answers a load, what is cached and which error comes out. The
 * fixture tests share one fake lookup with the repository they build, so its query list shows
 * whether a load reached the database or stopped at a cache. Resolved prompts, shipped prompts and
 * schemas are cached separately, so a test must write an asset or row, or invalidate, before the
 * load that is meant to see it. The last test reads the assets through a repository built without
 * a folder and holds them to the template validator and the expected reply keys.
 */
#include "llm/prompt_repository.h"
#include "llm/prompt_template_validator.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// Stands in for the database's prompt_templates lookup and counts queries.
class FakePromptTemplates : public PromptTemplateLookup {
public:
    // One recorded lookup, kept with its scope so that tests can check the order of the fallback
    // as well as the count.
    struct Query {
        qint64 teacherId;
        PromptScope scope;
        QString promptName;
    };

    // Storing the same teacher, scope and name again replaces the earlier content.
    void store(qint64 teacherId, const PromptScope &scope, const QString &promptName, const QString &content)
    {
        m_rows[key(teacherId, scope, promptName)] = content;
    }
    void remove(qint64 teacherId, const PromptScope &scope, const QString &promptName)
    {
        m_rows.remove(key(teacherId, scope, promptName));
    }

    // Answers for exactly the given scope and never widens it. Falling back to a broader scope is
    // the repository's work, and each step shows up as a query of its own.
    std::optional<QString> activePromptTemplateContent(qint64 teacherId, const PromptScope &scope,
                                                       const QString &promptName) override
    {
        // Recorded before the failure check, so a lookup that throws is counted as well.
        queries.append({teacherId, scope, promptName});
        if (failing) {
            throw CorvidaError(QStringLiteral("database is locked"));
        }
        // A missing row gives nullopt, while a row stored with empty content would give an empty
        // string, so the two stay distinct.
        const auto it = m_rows.constFind(key(teacherId, scope, promptName));
        return it == m_rows.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }

    QList<Query> queries;
    bool failing = false;

private:
    static QString key(qint64 teacherId, const PromptScope &scope, const QString &promptName)
    {
        return QStringLiteral("%1|%2|%3|%4")
            .arg(teacherId)
            .arg(scope.courseKey.value_or(QStringLiteral("<none>")))
            .arg(scope.studentId ? QString::number(*scope.studentId) : QStringLiteral("<none>"))
            .arg(promptName);
    }

    QMap<QString, QString> m_rows;
};

// Collects the repository's diagnostic lines.
class DiagnosticCapture {
public:
    // Clears the lines of any earlier capture first, because they are static and outlive the
    // object.
    DiagnosticCapture()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&DiagnosticCapture::handle);
    }
    // Puts the former handler back, so later tests log as before even when an ASSERT leaves the
    // test early.
    ~DiagnosticCapture() { qInstallMessageHandler(m_previous); }
    static QStringList lines() { return s_lines; }

private:
    // Qt takes a plain function pointer as its message handler, so this has to be static and can
    // reach only static state. Messages of other categories are dropped while a capture is alive,
    // as nothing is passed on to the former handler.
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        // The category may be null, so it is tested before the comparison. Wrapping both sides in
        // QLatin1String compares the characters and not the pointers.
        if (context.category && QLatin1String(context.category) == QLatin1String("corvida.prompts")) {
            s_lines.append(message);
        }
    }
    static inline QStringList s_lines;
    QtMessageHandler m_previous;
};

class PromptRepositoryTest : public ::testing::Test {
protected:
    // Creates the folders that writeAsset needs, since opening a QFile does not create missing
    // directories. Nothing is deleted here, so a test that expects an asset to be missing relies
    // on the test root not already holding it.
    void SetUp() override
    {
        m_assetRoot = QDir(test::testRoot()).filePath(QStringLiteral("assets_root"));
        QDir().mkpath(m_assetRoot + QStringLiteral("/assets/prompts"));
        QDir().mkpath(m_assetRoot + QStringLiteral("/assets/schemas"));
    }

    // A failed ASSERT_TRUE returns from this helper only; the test is marked as failed but runs
    // on. The file is closed when the helper returns, so its content is written out before a
    // repository reads it.
    void writeAsset(const QString &relativePath, const QByteArray &content)
    {
        QFile file(QDir(m_assetRoot).filePath(relativePath));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    void removeAsset(const QString &relativePath) { QFile::remove(QDir(m_assetRoot).filePath(relativePath)); }

    // Each call gives a repository with caches of its own, while the template rows stay shared
    // through m_templates.
    PromptRepository folderRepository()
    {
        return PromptRepository(m_templates, std::make_shared<FolderAssetBundle>(m_assetRoot));
    }

    // Shared with the repository, so rows, the failure switch and the query list can still be
    // changed after the repository is built.
    std::shared_ptr<FakePromptTemplates> m_templates = std::make_shared<FakePromptTemplates>();
    QString m_assetRoot;
};

const QString kLearn = QStringLiteral("learn");
const QString kReview = QStringLiteral("review");
// Already in the normalised form that other spellings of the same course are expected to collapse
// to.
const QString kCourse = QStringLiteral("/courses/math");

} // namespace

// Walks down the fallback by removing the winning row after each load: course and student, then
// student, then course, then teacher-wide. A student's row therefore beats a course's row when
// both match.
TEST_F(PromptRepositoryTest, MostSpecificActiveScopeWins)
{
    // The padding shows that stored content is trimmed, as the expected text has none.
    m_templates->store(3, {kCourse, 12}, kLearn, QStringLiteral("  course+student \n"));
    m_templates->store(3, {std::nullopt, 12}, kLearn, QStringLiteral("student"));
    m_templates->store(3, {kCourse, std::nullopt}, kLearn, QStringLiteral("course"));
    m_templates->store(3, {}, kLearn, QStringLiteral("teacher"));
    // Never expected to win, because a load for teacher 3 must not see the rows of teacher 4.
    m_templates->store(4, {kCourse, 12}, kLearn, QStringLiteral("other teacher"));

    PromptRepository repository = folderRepository();
    const PromptScope scope{kCourse, 12};
    const QString expected[] = {QStringLiteral("course+student"), QStringLiteral("student"), QStringLiteral("course"),
                                QStringLiteral("teacher")};
    const PromptScope removeOrder[] = {{kCourse, 12}, {std::nullopt, 12}, {kCourse, std::nullopt}, {}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(repository.loadPrompt(kLearn, 3, scope), expected[i]);
        m_templates->remove(3, removeOrder[i], kLearn);
        // Without this the next pass would get the cached prompt and never notice that its row is
        // gone.
        repository.invalidatePromptCache();
    }
}

TEST_F(PromptRepositoryTest, EachKeyQueriesItsScopesOnceUntilInvalidated)
{
    writeAsset(QStringLiteral("assets/prompts/learn.prompt.txt"), "shipped learn");
    writeAsset(QStringLiteral("assets/prompts/review.prompt.txt"), "shipped review");
    PromptRepository repository = folderRepository();

    struct Case {
        PromptScope scope;
        QList<PromptScope> expectedScopes;
    };
    // Trimming, merging the double slash, dropping "." and letting "units/.." cancel out leaves
    // "/courses/math", which is kCourse.
    const QString messy = QStringLiteral("  /courses//math/./units/.. ");
    // No rows are stored, so each load asks every scope it can before it reaches the shipped text.
    // Both parts set gives four lookups, one part gives two, and a blank course counts as absent
    // and leaves only the teacher-wide lookup.
    const Case cases[] = {
        {{kCourse, 12}, {{kCourse, 12}, {std::nullopt, 12}, {kCourse, std::nullopt}, {}}},
        {{std::nullopt, 12}, {{std::nullopt, 12}, {}}},
        {{messy, std::nullopt}, {{kCourse, std::nullopt}, {}}},
        {{QStringLiteral("   "), std::nullopt}, {{}}},
    };
    for (const Case &c : cases) {
        m_templates->queries.clear();
        EXPECT_EQ(repository.loadPrompt(kLearn, 3, c.scope), QStringLiteral("shipped learn"));
        QList<PromptScope> asked;
        for (const auto &query : m_templates->queries) {
            EXPECT_EQ(query.teacherId, 3);
            EXPECT_EQ(query.promptName, kLearn);
            asked.append(query.scope);
        }
        // List equality also checks the order, from the most specific scope to the widest.
        EXPECT_EQ(asked, c.expectedScopes) << c.scope.courseKey.value_or(QStringLiteral("<none>")).toStdString();
    }

    // Everything is cached now, whichever spelling of the course is used; the
    // blank course key shares the teacher-wide key.
    m_templates->queries.clear();
    repository.loadPrompt(kLearn, 3, {kCourse, 12});
    // The trailing slash is normalised away, so this hits the entry made by the messy spelling
    // above.
    repository.loadPrompt(kLearn, 3, {kCourse + QStringLiteral("/"), std::nullopt});
    repository.loadPrompt(kLearn, 3, {});
    EXPECT_TRUE(m_templates->queries.isEmpty());

    // The prompt name is part of the cache key, so review still needs its single teacher-wide
    // lookup.
    repository.loadPrompt(kReview, 3, {});
    EXPECT_EQ(m_templates->queries.size(), 1);

    // Invalidating learn: learn goes back to the database, review stays cached.
    repository.invalidatePromptCache(kLearn);
    m_templates->queries.clear();
    repository.loadPrompt(kReview, 3, {});
    EXPECT_TRUE(m_templates->queries.isEmpty());
    // Stored after the invalidation, so getting "edited" proves that learn was looked up again and
    // not served from the earlier shipped result.
    m_templates->store(3, {}, kLearn, QStringLiteral("edited"));
    EXPECT_EQ(repository.loadPrompt(kLearn, 3, {}), QStringLiteral("edited"));
    EXPECT_EQ(m_templates->queries.size(), 1);

    // Without a name the call drops every resolved prompt, including review, which the call for
    // learn had left alone.
    repository.invalidatePromptCache();
    m_templates->queries.clear();
    repository.loadPrompt(kReview, 3, {});
    EXPECT_EQ(m_templates->queries.size(), 1);
}

// A failing lookup must reach the caller and not be covered up by the shipped or built-in prompt.
// The second load shows that the failure left no cache entry behind, since it finds the newly
// stored row without an invalidation.
TEST_F(PromptRepositoryTest, DatabaseFailuresPassThroughAndCacheNothing)
{
    PromptRepository repository = folderRepository();
    m_templates->failing = true;
    EXPECT_THROW(repository.loadPrompt(kLearn, 3, {}), CorvidaError);
    m_templates->failing = false;
    m_templates->store(3, {}, kLearn, QStringLiteral("stored"));
    EXPECT_EQ(repository.loadPrompt(kLearn, 3, {}), QStringLiteral("stored"));
}

TEST_F(PromptRepositoryTest, ShippedPromptFallsBackFromPromptTxtToTxtToBuiltIn)
{
    // Only the second path exists for review, so the load has to get past the missing
    // review.prompt.txt. That counts as a normal find and logs nothing, as the single diagnostic
    // below belongs to learn.
    writeAsset(QStringLiteral("assets/prompts/review.txt"), "second path review");
    DiagnosticCapture capture;
    PromptRepository repository = folderRepository();

    EXPECT_EQ(repository.loadPrompt(kReview, 1, {}), QStringLiteral("second path review"));

    const QString learn = repository.loadPrompt(kLearn, 1, {});
    // Only the ending is pinned, so the opening sentences of the built-in prompt may change. The
    // final newline is part of the match, so this text is not trimmed as stored templates are.
    EXPECT_TRUE(learn.endsWith(QStringLiteral(
        " Task: LEARN.\n\nTeach the knowledge point through explanation only. No formal practice question.\n"
        "Return JSON with:\n- text\n- difficulty\n- mistakes\n- next_action\n\n"
        "Return a valid response following the LEARN output schema.\n")));
    // The ending checked above already holds ten newlines, so this says that everything before "
    // Task:" is on a single line.
    EXPECT_EQ(learn.count(QLatin1Char('\n')), 10);
    // A fatal check, because first() below must not be called on an empty list.
    ASSERT_EQ(capture.lines().size(), 1);
    EXPECT_TRUE(capture.lines().first().startsWith(
        QStringLiteral("PromptRepository: missing bundled asset for \"learn\". Using emergency fallback prompt. lastError=")));
    EXPECT_TRUE(capture.lines().first().contains(QStringLiteral("assets/prompts/learn.txt")));

    // Another scope misses the resolved cache but not the shipped one: no
    // second diagnostic, and an asset that appears later is not read.
    writeAsset(QStringLiteral("assets/prompts/learn.prompt.txt"), "late asset");
    // Teacher 2 with student 5 has not been loaded before, so the scopes are asked again, yet the
    // text comes from the shipped cache and not from the late asset.
    EXPECT_EQ(repository.loadPrompt(kLearn, 2, {std::nullopt, 5}), learn);
    EXPECT_EQ(capture.lines().size(), 1);

    // A new repository is needed here, as the first one has already cached the review text from
    // the folder.
    PromptRepository noReviewAsset(m_templates, std::make_shared<FolderAssetBundle>(QStringLiteral("/nonexistent")));
    const QString review = noReviewAsset.loadPrompt(kReview, 1, {});
    EXPECT_TRUE(review.endsWith(QStringLiteral(
        " Task: REVIEW.\n\nKeep one active review question at a time.\nReturn JSON with:\n- text\n- difficulty\n"
        "- mistakes\n- next_action\n- finished\n\nReturn a valid response following the REVIEW output schema.\n")));
    // Compares the text up to the first full stop. It can only match if that sentence ends before
    // the task name, so both built-in prompts share the same opening.
    EXPECT_EQ(review.section(QLatin1Char('.'), 0, 0), learn.section(QLatin1Char('.'), 0, 0));
}

// A name without a built-in prompt ends in a StateError that carries the error of the last path
// tried, the .txt one. The loop loads twice because a cached failure would skip the lookup on the
// second attempt.
TEST_F(PromptRepositoryTest, UnknownPromptWithoutTemplateOrAssetFails)
{
    PromptRepository repository = folderRepository();
    for (int attempt = 0; attempt < 2; ++attempt) {
        m_templates->queries.clear();
        try {
            repository.loadPrompt(QStringLiteral("quiz"), 3, {});
            FAIL() << "expected a failure";
        } catch (const StateError &error) {
            EXPECT_TRUE(error.message().startsWith(
                QStringLiteral("Prompt not found for \"quiz\". Last error: Unable to load asset \"assets/prompts/quiz.txt\": ")))
                << error.message().toStdString();
        }
        EXPECT_EQ(m_templates->queries.size(), 1); // nothing was cached
    }
    // No invalidation is needed, since the failed loads stored nothing for this key.
    m_templates->store(3, {}, QStringLiteral("quiz"), QStringLiteral("custom quiz"));
    EXPECT_EQ(repository.loadPrompt(QStringLiteral("quiz"), 3, {}), QStringLiteral("custom quiz"));
}

TEST_F(PromptRepositoryTest, SchemasAreDecodedObjectsCachedForGood)
{
    writeAsset(QStringLiteral("assets/schemas/learn.schema.json"), R"({"type":"object","required":["text"]})");
    writeAsset(QStringLiteral("assets/schemas/list.schema.json"), "[1]");
    writeAsset(QStringLiteral("assets/schemas/broken.schema.json"), "{");
    PromptRepository repository = folderRepository();

    // The keys are expected in the order of the file, so decoding and dumping must not sort them.
    EXPECT_EQ(dumpJson(repository.loadSchema(kLearn)), QStringLiteral(R"({"type":"object","required":["text"]})"));
    // With the file gone, only the schema cache can answer the loads that follow, and it has to
    // survive invalidatePromptCache as well.
    removeAsset(QStringLiteral("assets/schemas/learn.schema.json"));
    EXPECT_EQ(repository.loadSchema(kLearn).at("required").size(), 1u);
    repository.invalidatePromptCache();
    EXPECT_NO_THROW(repository.loadSchema(kLearn));

    // "[1]" is valid JSON but no object, and "{" does not parse. Both are reported as
    // JsonReadError, while the schema that was never written fails with CorvidaError.
    EXPECT_THROW(repository.loadSchema(QStringLiteral("list")), JsonReadError);
    EXPECT_THROW(repository.loadSchema(QStringLiteral("broken")), JsonReadError);
    EXPECT_THROW(repository.loadSchema(kReview), CorvidaError);
}

// Keeps three things in step that can drift apart when edited: the placeholders in the prompts,
// the keys the prompts ask for, and the schemas of the replies. A new reply key has to be added to
// the prompt, the schema and the lists here.
TEST(ShippedTutorAssetsTest, PromptsUseTheRegistryAndAskForTheCheckedReplyKeys)
{
    // The lookup is empty, so the prompts cannot come from stored templates.
    PromptRepository repository(std::make_shared<FakePromptTemplates>());
    const PromptTemplateValidator validator;
    const QStringList learnKeys{QStringLiteral("text"), QStringLiteral("difficulty"), QStringLiteral("mistakes"),
                                QStringLiteral("next_action"), QStringLiteral("next_help_bias")};
    // A review reply has all the learn keys and two more.
    QStringList reviewKeys = learnKeys;
    reviewKeys << QStringLiteral("finished") << QStringLiteral("error_book_update");

    for (const auto &[name, keys] : {std::pair{kLearn, learnKeys}, std::pair{kReview, reviewKeys}}) {
        const QString prompt = repository.loadPrompt(name, 1, {});
        EXPECT_TRUE(prompt.contains(QStringLiteral("Task: %1.").arg(name.toUpper())));
        const PromptValidationResult result = validator.validate(prompt, name);
        EXPECT_TRUE(result.isValid()) << name.toStdString() << " missing " << result.missingRequired.join(',').toStdString()
                                      << " unknown " << result.unknown.join(',').toStdString() << " invalid "
                                      << result.invalid.join(',').toStdString();

        const Json schema = repository.loadSchema(name);
        QStringList required;
        for (const Json &key : schema.at("required")) {
            required.append(json::toQString(key));
        }
        // Compared as sets, because the order of the required keys carries no meaning.
        EXPECT_EQ(QSet<QString>(required.begin(), required.end()), QSet<QString>(keys.begin(), keys.end()));
        EXPECT_EQ(schema.at("properties").size(), static_cast<size_t>(keys.size()));
        EXPECT_EQ(schema.at("additionalProperties"), false);
        for (const QString &key : keys) {
            // Looks for the key in double quotes, so the bare word in running text is not enough.
            EXPECT_TRUE(prompt.contains(QStringLiteral("\"%1\"").arg(key))) << key.toStdString();
        }
        const Json &properties = schema.at("properties");
        EXPECT_EQ(dumpJson(properties.at("difficulty").at("enum")), QStringLiteral(R"(["easy","medium","hard"])"));
        EXPECT_EQ(dumpJson(properties.at("next_action").at("enum")), QStringLiteral(R"(["learn","review"])"));
        EXPECT_EQ(dumpJson(properties.at("next_help_bias").at("enum")),
                  QStringLiteral(R"(["EASIER","UNCHANGED","HARDER"])"));
        EXPECT_EQ(properties.at("mistakes").at("items").at("type"), "string");
    }
    EXPECT_EQ(repository.loadSchema(kReview).at("properties").at("finished").at("type"), "boolean");
}
