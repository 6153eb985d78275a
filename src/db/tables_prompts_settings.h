/*
 * Declares the tables for prompt templates, student prompt profiles, application settings and API
 * configurations, each as a column list passed to CORVIDA_DB_TABLE. The last entry of a column is
 * its default: none() for no default, now() for the current time, or a literal whose type fits the
 * column. Only the API configurations declare a unique key beyond their id. For the other three,
 * rules such as how many rows may be active or exist are not part of the declaration, so code that
 * writes them must keep those rules itself.
 */
#pragma once

// Teachers' prompt templates and student prompt profiles, the settings row
// and the saved API configurations.

#include "db/sql_record.h"

namespace corvida {

// teacher_id is required while course_key and student_id may be NULL, so a template can belong to
// a teacher alone or be narrowed to a course, a student or both. A new template is inactive unless
// is_active is set.
#define CORVIDA_PROMPT_TEMPLATES_COLUMNS(COLUMN)                                  \
    COLUMN(id,         "id",          Id,       NotNull,  none())                 \
    COLUMN(teacherId,  "teacher_id",  Integer,  NotNull,  none())                 \
    COLUMN(courseKey,  "course_key",  Text,     Nullable, none())                 \
    COLUMN(studentId,  "student_id",  Integer,  Nullable, none())                 \
    COLUMN(promptName, "prompt_name", Text,     NotNull,  none())                 \
    COLUMN(content,    "content",     Text,     NotNull,  none())                 \
    COLUMN(isActive,   "is_active",   Boolean,  NotNull,  literal(false))         \
    COLUMN(createdAt,  "created_at",  DateTime, NotNull,  now())
// With no unique key, one teacher can store several templates of the same prompt_name and scope,
// and more than one of them can have is_active set.
CORVIDA_DB_TABLE(PromptTemplates, "prompt_templates", PromptTemplate, PromptTemplatesCompanion,
                 CORVIDA_PROMPT_TEMPLATES_COLUMNS)
inline sql::TableKeys PromptTemplates::keys() { return {}; }

// The scope columns follow the same pattern as in the templates. The preference columns are
// nullable without a default, so NULL means nothing was stored and stays distinct from empty text.
// updated_at is also NULL until something writes it, while created_at is filled in by default.
#define CORVIDA_STUDENT_PROMPT_PROFILES_COLUMNS(COLUMN)                            \
    COLUMN(id,                "id",                 Id,       NotNull,  none())    \
    COLUMN(teacherId,         "teacher_id",         Integer,  NotNull,  none())    \
    COLUMN(courseKey,         "course_key",         Text,     Nullable, none())    \
    COLUMN(studentId,         "student_id",         Integer,  Nullable, none())    \
    COLUMN(gradeLevel,        "grade_level",        Text,     Nullable, none())    \
    COLUMN(readingLevel,      "reading_level",      Text,     Nullable, none())    \
    COLUMN(preferredLanguage, "preferred_language", Text,     Nullable, none())    \
    COLUMN(interests,         "interests",          Text,     Nullable, none())    \
    COLUMN(preferredTone,     "preferred_tone",     Text,     Nullable, none())    \
    COLUMN(preferredPace,     "preferred_pace",     Text,     Nullable, none())    \
    COLUMN(preferredFormat,   "preferred_format",   Text,     Nullable, none())    \
    COLUMN(supportNotes,      "support_notes",      Text,     Nullable, none())    \
    COLUMN(createdAt,         "created_at",         DateTime, NotNull,  now())     \
    COLUMN(updatedAt,         "updated_at",         DateTime, Nullable, none())
// Several profiles may exist for the same teacher, course and student as far as this declaration
// goes, so a reader that expects one must choose among them.
CORVIDA_DB_TABLE(StudentPromptProfiles, "student_prompt_profiles", StudentPromptProfile,
                 StudentPromptProfilesCompanion, CORVIDA_STUDENT_PROMPT_PROFILES_COLUMNS)
inline sql::TableKeys StudentPromptProfiles::keys() { return {}; }

// base_url, model, timeout_seconds, max_tokens and llm_mode are required and have no default, so
// code creating the row has to supply them. The two delays are in milliseconds: 60000 is one
// minute and 1000 one second. Of the three switches only enter_to_send starts as true. Here
// updated_at is required and defaults to the current time, unlike in the profiles.
#define CORVIDA_APP_SETTINGS_COLUMNS(COLUMN)                                                     \
    COLUMN(id,                "id",                   Id,       NotNull,  none())                \
    COLUMN(baseUrl,           "base_url",             Text,     NotNull,  none())                \
    COLUMN(providerId,        "provider_id",          Text,     Nullable, none())                \
    COLUMN(model,             "model",                Text,     NotNull,  none())                \
    COLUMN(reasoningEffort,   "reasoning_effort",     Text,     NotNull,  literal("medium"))     \
    COLUMN(ttsModel,          "tts_model",            Text,     Nullable, none())                \
    COLUMN(sttModel,          "stt_model",            Text,     Nullable, none())                \
    COLUMN(timeoutSeconds,    "timeout_seconds",      Integer,  NotNull,  none())                \
    COLUMN(maxTokens,         "max_tokens",           Integer,  NotNull,  none())                \
    COLUMN(ttsInitialDelayMs, "tts_initial_delay_ms", Integer,  NotNull,  literal(60000))        \
    COLUMN(ttsTextLeadMs,     "tts_text_lead_ms",     Integer,  NotNull,  literal(1000))         \
    COLUMN(ttsAudioPath,      "tts_audio_path",       Text,     Nullable, none())                \
    COLUMN(sttAutoSend,       "stt_auto_send",        Boolean,  NotNull,  literal(false))        \
    COLUMN(enterToSend,       "enter_to_send",        Boolean,  NotNull,  literal(true))         \
    COLUMN(studyModeEnabled,  "study_mode_enabled",   Boolean,  NotNull,  literal(false))        \
    COLUMN(logDirectory,      "log_directory",        Text,     Nullable, none())                \
    COLUMN(llmLogPath,        "llm_log_path",         Text,     Nullable, none())                \
    COLUMN(ttsLogPath,        "tts_log_path",         Text,     Nullable, none())                \
    COLUMN(llmMode,           "llm_mode",             Text,     NotNull,  none())                \
    COLUMN(locale,            "locale",               Text,     Nullable, none())                \
    COLUMN(updatedAt,         "updated_at",           DateTime, NotNull,  now())
// Nothing in keys() limits the table to one row, so code that saves settings must update the
// existing row rather than insert another.
CORVIDA_DB_TABLE(AppSettings, "app_settings", AppSetting, AppSettingsCompanion, CORVIDA_APP_SETTINGS_COLUMNS)
inline sql::TableKeys AppSettings::keys() { return {}; }

// The row has a column for a hash of the API key and none for the key itself, so a configuration
// can be matched to a key but the key has to come from elsewhere. The default reasoning_effort is
// the same "medium" as in the settings; since the column is part of the unique key, a different
// default here would change which rows count as equal.
#define CORVIDA_API_CONFIGS_COLUMNS(COLUMN)                                              \
    COLUMN(id,              "id",               Id,       NotNull,  none())              \
    COLUMN(baseUrl,         "base_url",         Text,     NotNull,  none())              \
    COLUMN(model,           "model",            Text,     NotNull,  none())              \
    COLUMN(reasoningEffort, "reasoning_effort", Text,     NotNull,  literal("medium"))   \
    COLUMN(ttsModel,        "tts_model",        Text,     Nullable, none())              \
    COLUMN(sttModel,        "stt_model",        Text,     Nullable, none())              \
    COLUMN(apiKeyHash,      "api_key_hash",     Text,     NotNull,  none())              \
    COLUMN(createdAt,       "created_at",       DateTime, NotNull,  now())
CORVIDA_DB_TABLE(ApiConfigs, "api_configs", ApiConfig, ApiConfigsCompanion, CORVIDA_API_CONFIGS_COLUMNS)
inline sql::TableKeys ApiConfigs::keys()
{
    // One key spans six columns, so saving the same address, models and key hash with another
    // reasoning_effort gives a separate row. created_at is left out; including it would let the
    // same configuration be stored again at a later time.
    return {.uniqueKeys = {{"base_url", "model", "reasoning_effort", "tts_model", "stt_model", "api_key_hash"}}};
}

} // namespace corvida
