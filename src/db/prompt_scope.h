#pragma once

#include <QString>

#include <optional>

namespace corvida {

// One scope of a teacher's prompt templates or student prompt profiles: a
// course (its normalised source folder), a student, both, or neither
// (teacher-wide). An absent part matches only rows where it is absent.
struct PromptScope {
    std::optional<QString> courseKey;
    std::optional<qint64> studentId;

    bool operator==(const PromptScope &other) const = default;
};

// A course key as scopes compare it: trimmed, blank counting as absent,
// otherwise a cleaned path: "\" and "/" alike become "/", repeated
// separators collapse, "." segments drop, ".." removes the segment before it,
// a trailing separator drops, letter case stays. Two spellings of one folder
// give one key. The one normaliser of course keys: every scope lookup and
// write (prompt templates, student prompt profiles) goes through it.
std::optional<QString> normalizePromptCourseKey(const std::optional<QString> &courseKey);

} // namespace corvida
