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
// otherwise a cleaned path (separators unified, "." and redundant separators
// dropped, ".." resolved), so two spellings of one folder give one key. The
// database applies the same rule when it looks templates up.
std::optional<QString> normalizePromptCourseKey(const std::optional<QString> &courseKey);

} // namespace corvida
