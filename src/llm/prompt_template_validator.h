#pragma once

#include <QString>
#include <QStringList>

namespace corvida {

// What is wrong with a template for one prompt. Each list is an
// insertion-ordered set.
struct PromptValidationResult {
    QStringList missingRequired;  // required names the template lacks, in table order
    QStringList unknown;          // well-formed names the prompt may not use, first occurrence first
    QStringList invalid;          // malformed placeholders' trimmed inner texts ("{{}}" for an empty one)

    bool isValid() const { return missingRequired.isEmpty() && unknown.isEmpty() && invalid.isEmpty(); }
};

// Checks a template's placeholders against the prompt variable registry.
// Stateless.
class PromptTemplateValidator {
public:
    PromptValidationResult validate(const QString &templateText, const QString &promptName) const;
};

} // namespace corvida
