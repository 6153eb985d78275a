#pragma once

// Argument and result types of the AppDatabase operations on users, prompt
// templates, student prompt profiles and saved API configurations.

#include "llm/prompt_scope.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace corvida {

// A provider configuration saved from the settings page; never the API key
// itself, only the hash of the trimmed key.
struct ApiConfigInput {
    QString apiKeyHash{};
    QString baseUrl{};
    QString model{};
    QString reasoningEffort{};
    std::optional<QString> sttModel{};
    std::optional<QString> ttsModel{};
};

// The values of a new users row.
struct NewUser {
    QString username{};
    QString pinHash{};
    QString role{};
    std::optional<qint64> remoteUserId{};
    std::optional<qint64> teacherId{};
};

// What a successful server login tells about the signed-in user.
struct AuthenticatedUser {
    QString pinHash{};
    std::optional<qint64> remoteUserId{}; // nullopt, or below 1: the server gave none
    QString role{};
    QString username{};
};

// One teacher's versions of one prompt in one scope.
struct PromptSlot {
    qint64 teacherId = 0;
    PromptScope scope{};
    QString promptName{};
};

// The eight texts of a student prompt profile; a blank text counts as none.
struct StudentPromptProfileFields {
    std::optional<QString> gradeLevel{};
    std::optional<QString> readingLevel{};
    std::optional<QString> preferredLanguage{};
    std::optional<QString> interests{};
    std::optional<QString> preferredTone{};
    std::optional<QString> preferredPace{};
    std::optional<QString> preferredFormat{};
    std::optional<QString> supportNotes{};
};

// A student's profile merged over the four scopes, as the prompt quotes it:
// labelled lines joined by "\n", "" when there is none.
struct StudentPromptContext {
    QString studentProfile{};
    QString studentPreferences{};

    bool operator==(const StudentPromptContext &) const = default;
};

} // namespace corvida
