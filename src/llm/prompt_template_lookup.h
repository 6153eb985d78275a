#pragma once

#include "db/prompt_scope.h"

#include <QString>

#include <optional>

namespace corvida {

// What the prompt repository needs of the database: the content of the newest
// active template of a teacher for one prompt name and exactly one scope.
class PromptTemplateLookup {
public:
    virtual ~PromptTemplateLookup() = default;

    // The scope's course key is already normalised. Absent when no active
    // template matches; database errors are thrown.
    virtual std::optional<QString> activePromptTemplateContent(qint64 teacherId, const PromptScope &scope,
                                                               const QString &promptName) = 0;
};

} // namespace corvida
