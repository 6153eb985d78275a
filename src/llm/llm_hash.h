#pragma once

#include <QString>

namespace corvida {

// The values a call hash covers, named so that two texts cannot be swapped.
struct LlmHashInput {
    QString baseUrl; // the settings base URL as stored, not normalised
    QString model;
    QString promptName;
    QString reasoningEffort;
    QString renderedPrompt;
};

// The identity of an LLM call for record, replay and de-duplication.
class LlmHash {
public:
    LlmHash() = delete;

    // Lower-case hex SHA-256 of the UTF-8 text baseUrl|model|reasoningEffort|
    // promptName|renderedPrompt| (each value followed by "|", used as given).
    static QString compute(const LlmHashInput &input);
};

} // namespace corvida
