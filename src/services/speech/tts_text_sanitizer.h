#pragma once

#include <QString>

namespace corvida {

// Turns a piece of tutor reply text (Markdown with code and TeX math) into
// one line a speech endpoint can read aloud: code stays as written, math
// becomes English words, Markdown markup goes and its text stays. Stateless.
class TtsTextSanitizer {
public:
    TtsTextSanitizer() = default;

    // "" for a blank text.
    QString sanitizeForTts(const QString &text) const;
};

} // namespace corvida
