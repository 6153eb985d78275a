/*
 * Resolves prompt names to prompt texts and schema names to JSON objects, remembering both. A
 * prompt request normalises its scope, looks in the resolved cache, asks the template lookup scope
 * by scope, and only then turns to the shipped assets and the built-in texts, which have a cache
 * of their own. The caches are plain hashes changed without a lock, so one repository must not be
 * used from several threads at once. After a template changes, invalidatePromptCache has to be
 * called before the new text is seen.
 */
#include "llm/prompt_repository.h"

#include "common/errors.h"

#include <QList>
#include <QLoggingCategory>

namespace corvida {

namespace {

Q_LOGGING_CATEGORY(lcPrompts, "corvida.prompts")

const QString kFallbackOpening =
    QStringLiteral("You are a patient private teacher who tutors a single student one-on-one.");

// An empty result means there is no built-in text for the name; loadBundledSystemPrompt turns that
// into an exception, so a text added here must not be empty.
QString fallbackPrompt(const QString &promptName)
{
    if (promptName == QLatin1String("learn")) {
        return kFallbackOpening + QStringLiteral(" Task: LEARN.\n"
                                                 "\n"
                                                 "Teach the knowledge point through explanation only. No formal practice question.\n"
                                                 "Return JSON with:\n"
                                                 "- text\n"
                                                 "- difficulty\n"
                                                 "- mistakes\n"
                                                 "- next_action\n"
                                                 "\n"
                                                 "Return a valid response following the LEARN output schema.\n");
    }
    if (promptName == QLatin1String("review")) {
        return kFallbackOpening + QStringLiteral(" Task: REVIEW.\n"
                                                 "\n"
                                                 "Keep one active review question at a time.\n"
                                                 "Return JSON with:\n"
                                                 "- text\n"
                                                 "- difficulty\n"
                                                 "- mistakes\n"
                                                 "- next_action\n"
                                                 "- finished\n"
                                                 "\n"
                                                 "Return a valid response following the REVIEW output schema.\n");
    }
    return QString();
}

// The prompt name must stay last, because invalidatePromptCache finds entries by the end of their
// key. Teacher 7 with no course, student 3 and "learn" gives "7::default::3::learn". The arg()
// call with several strings fills all markers in one pass, so a "%1" inside a course key is left
// alone.
QString cacheKey(qint64 teacherId, const PromptScope &scope, const QString &promptName)
{
    const QString course = scope.courseKey.value_or(QStringLiteral("default"));
    const QString student = scope.studentId ? QString::number(*scope.studentId) : QStringLiteral("default");
    return QStringLiteral("%1::%2::%3::%4").arg(QString::number(teacherId), course, student, promptName);
}

// Most specific first, without repeats.
QList<PromptScope> overrideLookupScopes(const PromptScope &scope)
{
    // A student's own template outranks one for the course. When a part of the scope is absent
    // some candidates coincide: with only a student set, the four shrink to two, the student and
    // teacher-wide, which saves repeated lookups.
    const PromptScope candidates[] = {
        scope,
        PromptScope{std::nullopt, scope.studentId},
        PromptScope{scope.courseKey, std::nullopt},
        PromptScope{},
    };
    QList<PromptScope> scopes;
    for (const PromptScope &candidate : candidates) {
        if (!scopes.contains(candidate)) {
            scopes.append(candidate);
        }
    }
    return scopes;
}

} // namespace

PromptRepository::PromptRepository(std::shared_ptr<PromptTemplateLookup> templates,
                                   std::shared_ptr<const AssetBundle> assets)
    : m_templates(std::move(templates))
    , m_assets(std::move(assets))
{
}

QString PromptRepository::loadPrompt(const QString &promptName, qint64 teacherId, const PromptScope &scope)
{
    return loadResolvedScopedPrompt(promptName, teacherId, scope);
}

QString PromptRepository::loadResolvedScopedPrompt(const QString &promptName, qint64 teacherId,
                                                   const PromptScope &scope)
{
    // Normalising first lets different spellings of one folder share a cache entry, and the
    // template lookup expects a normalised key.
    const PromptScope normalized{normalizePromptCourseKey(scope.courseKey), scope.studentId};
    const QString key = cacheKey(teacherId, normalized, promptName);
    if (const auto cached = m_resolvedPrompts.constFind(key); cached != m_resolvedPrompts.constEnd()) {
        return *cached;
    }

    std::optional<QString> resolved;
    for (const PromptScope &lookupScope : overrideLookupScopes(normalized)) {
        if (const std::optional<QString> content =
                m_templates->activePromptTemplateContent(teacherId, lookupScope, promptName)) {
            // Any active template ends the search, even one that is blank after trimming; the
            // prompt is then empty and the shipped text is not used.
            resolved = content->trimmed();
            break;
        }
    }
    if (!resolved) {
        // Shipped and built-in texts are used untrimmed. If this throws, nothing is cached and the
        // next call searches again.
        resolved = loadBundledSystemPrompt(promptName);
    }
    // Stored under the requested scope, not the one that matched, so a single teacher-wide
    // template can sit under many keys.
    m_resolvedPrompts.insert(key, *resolved);
    return *resolved;
}

void PromptRepository::invalidatePromptCache(const std::optional<QString> &promptName)
{
    if (!promptName) {
        m_resolvedPrompts.clear();
        return;
    }
    // The leading separator keeps "learn" from also matching a name that merely ends in those
    // letters, such as "relearn".
    const QString suffix = QStringLiteral("::") + *promptName;
    m_resolvedPrompts.removeIf([&suffix](const QHash<QString, QString>::iterator &it) { return it.key().endsWith(suffix); });
}

Json PromptRepository::loadSchema(const QString &schemaName)
{
    if (const auto cached = m_schemas.constFind(schemaName); cached != m_schemas.constEnd()) {
        return *cached;
    }
    const QString text = m_assets->loadText(QStringLiteral("assets/schemas/%1.schema.json").arg(schemaName));
    Json schema = parseJson(text);
    // Checked before the insert, so a schema of the wrong shape is never cached and every request
    // for it throws.
    if (!schema.is_object()) {
        throw JsonReadError(QStringLiteral("Schema \"%1\" is not a JSON object.").arg(schemaName));
    }
    m_schemas.insert(schemaName, schema);
    return schema;
}

QString PromptRepository::loadBundledSystemPrompt(const QString &promptName)
{
    // Keyed by name alone, since shipped texts do not depend on teacher, course or student.
    if (const auto cached = m_shippedPrompts.constFind(promptName); cached != m_shippedPrompts.constEnd()) {
        return *cached;
    }
    const QString paths[] = {
        QStringLiteral("assets/prompts/%1.prompt.txt").arg(promptName),
        QStringLiteral("assets/prompts/%1.txt").arg(promptName),
    };
    QString lastError;
    for (const QString &path : paths) {
        try {
            const QString text = m_assets->loadText(path);
            m_shippedPrompts.insert(promptName, text);
            return text;
        } catch (const std::exception &error) {
            // The second failure overwrites the first, so the message describes the plain ".txt"
            // path.
            lastError = errorText(error);
        }
    }
    const QString fallback = fallbackPrompt(promptName);
    if (fallback.isEmpty()) {
        throw StateError(QStringLiteral("Prompt not found for \"%1\". Last error: %2").arg(promptName, lastError));
    }
    qCDebug(lcPrompts).noquote()
        << QStringLiteral("PromptRepository: missing bundled asset for \"%1\". Using emergency fallback prompt. lastError=%2")
               .arg(promptName, lastError);
    // Caching the fallback too means the assets are not tried again for this name during the
    // repository's lifetime.
    m_shippedPrompts.insert(promptName, fallback);
    return fallback;
}

} // namespace corvida
