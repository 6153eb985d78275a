#pragma once

#include <QString>
#include <QTextCharFormat>

#include <vector>

namespace corvida {

// A message text cut into plain text and TeX math, in order.
enum class InlineSegmentType { text, math };

struct InlineSegment {
    // Text segment: the text itself. Math segment: the TeX between the
    // delimiters, untrimmed.
    QString text;
    InlineSegmentType type = InlineSegmentType::text;
    // The segment as it stands in the message, delimiters included.
    QString raw;
    bool displayMode = false;

    bool operator==(const InlineSegment &) const = default;
};

// The raws of the result concatenate back to `message` exactly.
std::vector<InlineSegment> tokenizeInlineSegments(const QString &message);

// One piece of a message as it is shown: a styled text run or a formula.
struct InlineSpan {
    enum class Kind { text, math };
    Kind kind = Kind::text;
    // Text span: the characters shown. Math span: the TeX source.
    QString text;
    // Text span: its style. Math span: the text style the formula takes.
    QTextCharFormat format;
    // Math span: the source with its delimiters, shown when it cannot be laid out.
    QString raw;
    bool displayMode = false;
    // Where the span's source begins in the message. Spans added for layout
    // (the line breaks around display math) are `synthetic`.
    int sourceStart = 0;
    bool synthetic = false;
    // A run in the base style taken from the message as it is (no markers);
    // only these may be cut when a longer text is rebuilt from the middle.
    bool plain = false;
};

struct InlineSpans {
    std::vector<InlineSpan> spans;
    // The first place where an opening (a math delimiter, "**" or a backtick)
    // is shown literally because nothing closed it yet; text appended later
    // may close it, so nothing from here on may be kept across a change.
    // The message's length when there is none.
    int firstUnclosed = 0;
};

// The style of inline code derived from the base style.
QTextCharFormat codeTextStyle(const QTextCharFormat &base);

std::vector<InlineSpan> buildInlineSpans(const QTextCharFormat &baseStyle, const QTextCharFormat &codeStyle,
                                         const QString &message);

// Whether the spans of a message can be built afresh from right after
// `previous`, a character of a plain run: nothing that starts with it can be
// completed by what follows (a "**", a "$$", an escape).
bool canRestartInlineSpansAfter(QChar previous);

// The spans of `message` from `from` on, with source positions in the whole
// message. `from` must be 0 or lie in or at the end of a plain run of the
// whole message's spans, after a character that canRestartInlineSpansAfter
// accepts. Joined to the spans before `from`, the result shows the same
// document as the spans built from 0.
InlineSpans buildInlineSpansFrom(const QTextCharFormat &baseStyle, const QTextCharFormat &codeStyle,
                                 const QString &message, int from);

} // namespace corvida
