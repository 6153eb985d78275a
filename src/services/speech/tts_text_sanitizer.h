#pragma once

#include <QList>
#include <QString>

namespace corvida {

// A part of a reply's text and what is spoken of it.
struct TtsSpeechPart {
    QString text;
    QString speech;

    bool operator==(const TtsSpeechPart &) const = default;
};

// Turns a piece of tutor reply text (Markdown with code and TeX math) into
// one line a speech endpoint can read aloud: code stays as written, math
// becomes English words, Markdown markup goes and its text stays. Stateless.
class TtsTextSanitizer {
public:
    TtsTextSanitizer() = default;

    // "" for a blank text.
    QString sanitizeForTts(const QString &text) const;
    // The text with its speech in parts whose speech is at most `limit`
    // UTF-16 code units long, for an endpoint that refuses longer input: one
    // part when the whole speech fits, else each part ends at the last
    // sentence end that lets it fit, else at the last white space, else
    // wherever it must (never inside a character). Joined, the parts' texts
    // give the text back.
    QList<TtsSpeechPart> sanitizeWithinLimit(const QString &text, qsizetype limit) const;
};

} // namespace corvida
