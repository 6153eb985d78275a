/*
 * Turns a chat message into formatted spans in two passes: tokenize cuts it into text and formulas
 * at the math delimiters, then SpanBuilder splits the text parts into plain, bold and code runs.
 * Spans carry their position in the whole message, even when the build starts in the middle at
 * "from". Markers without a partner are shown literally, and the earliest of them is reported as
 * firstUnclosed.
 */
#include "ui/widgets/markdown_math.h"

#include <QFont>

#include <array>
#include <optional>

namespace corvida {

namespace {

// An opening found in the text; start counts from the beginning of the scanned view, not of the
// whole message.
struct DelimiterMatch {
    int start = 0;
    QStringView open;
    QStringView close;
    bool displayMode = false;
};

struct Delimiter {
    QStringView open;
    QStringView close;
    bool displayMode;
};

// Tried in this order at one position, so "$$" wins over "$".
constexpr std::array<Delimiter, 4> kDelimiters{{
    {u"\\(", u"\\)", false},
    {u"\\[", u"\\]", true},
    {u"$$", u"$$", true},
    {u"$", u"$", false},
}};

// Looks at one character only, so a dollar after two backslashes still counts as escaped. The
// first character of a view is never escaped, whatever stands before the view in the message.
bool isEscaped(QStringView text, qsizetype position)
{
    return position > 0 && text.at(position - 1) == u'\\';
}

// Finds openings left to right. The next occurrence of each opening is
// remembered and searched again only once the scan has passed it, so one
// pass over a message costs linear time however many formulas it holds.
class DelimiterFinder {
public:
    explicit DelimiterFinder(QStringView text) : m_text(text) { m_next.fill(kUnknown); }

    // Positions passed in must not go backwards between calls, since the remembered occurrences
    // are only ever renewed forwards.
    std::optional<DelimiterMatch> findNext(qsizetype from)
    {
        while (true) {
            qsizetype best = -1;
            std::size_t bestIndex = 0;
            for (std::size_t i = 0; i < kDelimiters.size(); ++i) {
                const qsizetype at = occurrence(i, from);
                // Strictly less keeps the earlier table entry on a tie: at "$$" both dollar
                // openings report the same position.
                if (at >= 0 && (best < 0 || at < best)) {
                    best = at;
                    bestIndex = i;
                }
            }
            if (best < 0) {
                return std::nullopt;
            }
            // Moves on by one character only: in "\$$x$" the first dollar stays literal and the
            // second opens the formula "x".
            if (isEscaped(m_text, best)) {
                from = best + 1;
                continue;
            }
            const Delimiter &d = kDelimiters[bestIndex];
            return DelimiterMatch{int(best), d.open, d.close, d.displayMode};
        }
    }

private:
    // Not searched yet, as distinct from -1, which means that no occurrence is left and is never
    // searched again.
    static constexpr qsizetype kUnknown = -2;

    qsizetype occurrence(std::size_t i, qsizetype from)
    {
        qsizetype &cached = m_next[i];
        if (cached == kUnknown || (cached >= 0 && cached < from)) {
            cached = m_text.indexOf(kDelimiters[i].open, from);
        }
        return cached;
    }

    QStringView m_text;
    std::array<qsizetype, 4> m_next;
};

// Finds where a formula closes, or a negative value. The bracket forms end at the first closing
// pair; the dollar forms skip escaped dollars. A single dollar also skips a doubled one: in
// "$a$$b$" the formula is "a$$b", closed by the last dollar.
qsizetype findEndDelimiter(QStringView text, const DelimiterMatch &match, qsizetype from)
{
    if (match.close != u"$" && match.close != u"$$") {
        return text.indexOf(match.close, from);
    }
    qsizetype at = text.indexOf(match.close, from);
    while (at >= 0) {
        if (isEscaped(text, at)) {
            at = text.indexOf(match.close, at + match.close.size());
        } else if (match.close.size() == 1 && at + 1 < text.size() && text.at(at + 1) == u'$') {
            at = text.indexOf(match.close, at + 2);
        } else {
            break;
        }
    }
    return at;
}

// Tokenizes and reports, through `unclosed`, the first opening shown
// literally for want of its closing delimiter.
std::vector<InlineSegment> tokenize(QStringView text, qsizetype *unclosed)
{
    // The raw texts of the segments, joined in order, give back the input exactly;
    // buildInlineSpansFrom counts on this to work out positions.
    std::vector<InlineSegment> segments;
    DelimiterFinder finder(text);
    auto addText = [&](qsizetype from, qsizetype to) {
        const QString part = text.mid(from, to - from).toString();
        segments.push_back(InlineSegment{part, InlineSegmentType::text, part, false});
    };
    qsizetype cursor = 0;
    while (cursor < text.size()) {
        const std::optional<DelimiterMatch> match = finder.findNext(cursor);
        if (!match) {
            break;
        }
        if (match->start > cursor) {
            addText(cursor, match->start);
        }
        cursor = match->start + match->open.size();
        const qsizetype end = findEndDelimiter(text, *match, cursor);
        if (end < 0) {
            if (unclosed && *unclosed < 0) {
                *unclosed = match->start;
            }
            // The opening becomes literal text and is passed over whole, so an unclosed "$$" is
            // not tried again as two single dollars. Scanning goes on behind it, and later
            // formulas are still found.
            addText(match->start, cursor);
            continue;
        }
        const qsizetype after = end + match->close.size();
        // For "a $x$ b" this stores the text "x" with the raw "$x$", between the text segments "a
        // " and " b".
        segments.push_back(InlineSegment{text.mid(cursor, end - cursor).toString(), InlineSegmentType::math,
                                         text.mid(match->start, after - match->start).toString(),
                                         match->displayMode});
        cursor = after;
    }
    if (cursor < text.size()) {
        addText(cursor, text.size());
    }
    return segments;
}

QTextCharFormat boldTextStyle(const QTextCharFormat &base)
{
    QTextCharFormat bold = base;
    bold.setFontWeight(600);
    return bold;
}

// The nearest "**" or backtick, or the end of the text when neither follows. A single star is not
// special. Called at a position that starts no marker, it returns a later one, which keeps
// parseTextSpans moving.
qsizetype nextSpecialIndex(QStringView text, qsizetype from)
{
    const qsizetype stars = text.indexOf(u"**", from);
    const qsizetype tick = text.indexOf(u'`', from);
    if (stars < 0) {
        return tick < 0 ? text.size() : tick;
    }
    return tick < 0 ? stars : qMin(stars, tick);
}

// Collects the spans of one build. The base and code formats are held by reference and must
// outlive the builder.
struct SpanBuilder {
    const QTextCharFormat &base;
    const QTextCharFormat &code;
    QTextCharFormat bold;
    int offset; // where the tokenized part begins in the whole message
    QChar precedingCharacter;
    InlineSpans out;

    // Positions come in relative to the tokenized part and are stored relative to the whole
    // message. Only runs between markers are passed as plain; their text matches the message
    // character by character from sourceStart.
    void text(const QString &value, const QTextCharFormat &format, qsizetype sourceStart, bool plain)
    {
        InlineSpan span;
        span.text = value;
        span.format = format;
        span.sourceStart = int(offset + sourceStart);
        span.plain = plain;
        out.spans.push_back(std::move(span));
    }

    void markUnclosed(qsizetype at)
    {
        // Keeps the smallest position; it starts at the message's length, which stands for nothing
        // unclosed.
        out.firstUnclosed = qMin(out.firstUnclosed, int(offset + at));
    }

    // Bold and inline code runs; everything else is literal text.
    void parseTextSpans(QStringView segment, qsizetype segmentStart)
    {
        // Markers pair up within one text segment only: in "**a $x$ b**" the formula separates
        // them, and both pairs of stars stay literal.
        qsizetype i = 0;
        while (i < segment.size()) {
            if (segment.mid(i).startsWith(u"**")) {
                const qsizetype close = segment.indexOf(u"**", i + 2);
                if (close < 0) {
                    markUnclosed(segmentStart + i);
                    text(QStringLiteral("**"), base, segmentStart + i, false);
                    i += 2;
                } else {
                    // The content is taken as it is, so a backtick inside bold shows as a
                    // character. The position is that of the opening stars: "**ab** c" gives "ab"
                    // at 0 and " c" at 6.
                    text(segment.mid(i + 2, close - i - 2).toString(), bold, segmentStart + i, false);
                    i = close + 2;
                }
            } else if (segment.at(i) == u'`') {
                const qsizetype close = segment.indexOf(u'`', i + 1);
                if (close < 0) {
                    markUnclosed(segmentStart + i);
                    text(QStringLiteral("`"), base, segmentStart + i, false);
                    i += 1;
                } else {
                    text(segment.mid(i + 1, close - i - 1).toString(), code, segmentStart + i, false);
                    i = close + 1;
                }
            } else {
                const qsizetype end = nextSpecialIndex(segment, i);
                text(segment.mid(i, end - i).toString(), base, segmentStart + i, true);
                i = end;
            }
        }
    }

    // Makes a display formula start on its own line, adding a break only where none precedes. The
    // break that follows each display formula counts, so two in a row get a single one between
    // them.
    void ensureLineBreak(qsizetype sourceStart)
    {
        if (out.spans.empty()) {
            // Built from the middle, the span before is the plain run that
            // ends with the character before `offset`.
            if (offset == 0 || precedingCharacter == u'\n') {
                return;
            }
        } else {
            const InlineSpan &last = out.spans.back();
            if (last.kind == InlineSpan::Kind::text && last.text.endsWith(u'\n')) {
                return;
            }
        }
        text(QStringLiteral("\n"), base, sourceStart, false);
        // Marks the break as added for layout, with no character of its own in the message.
        out.spans.back().synthetic = true;
    }

    void mathSpan(const InlineSegment &segment, qsizetype sourceStart)
    {
        InlineSpan span;
        span.kind = InlineSpan::Kind::math;
        span.text = segment.text;
        span.format = base;
        span.raw = segment.raw;
        span.displayMode = segment.displayMode;
        span.sourceStart = int(offset + sourceStart);
        out.spans.push_back(std::move(span));
    }
};

} // namespace

std::vector<InlineSegment> tokenizeInlineSegments(const QString &message)
{
    return tokenize(message, nullptr);
}

QTextCharFormat codeTextStyle(const QTextCharFormat &base)
{
    QTextCharFormat code = base;
    code.setFontFamilies(QStringList{QStringLiteral("Cascadia Mono"), QStringLiteral("Consolas"),
                                     QStringLiteral("Courier New"), QStringLiteral("monospace")});
    // "monospace" is a generic name; the hint lets the font matcher honour it
    // where no family of that name exists.
    code.setFontStyleHint(QFont::TypeWriter);
    // One point below the base: 12 gives 11, and a base without a size gives 13.
    const qreal baseSize = base.hasProperty(QTextFormat::FontPointSize) ? base.fontPointSize() : 14.0;
    code.setFontPointSize(baseSize - 1);
    return code;
}

// Builds the spans of the message from "from" to its end; "from" must lie between 0 and the
// message's length.
InlineSpans buildInlineSpansFrom(const QTextCharFormat &baseStyle, const QTextCharFormat &codeStyle,
                                 const QString &message, int from)
{
    SpanBuilder builder{baseStyle, codeStyle, boldTextStyle(baseStyle), from, from > 0 ? message.at(from - 1) : QChar(),
                        {}};
    builder.out.firstUnclosed = int(message.size());
    const QStringView part = QStringView(message).mid(from);
    qsizetype unclosed = -1;
    qsizetype position = 0;
    for (const InlineSegment &segment : tokenize(part, &unclosed)) {
        if (segment.type == InlineSegmentType::text) {
            builder.parseTextSpans(segment.raw, position);
        } else if (segment.text.trimmed().isEmpty()) {
            builder.text(segment.raw, baseStyle, position, false);
        } else if (segment.displayMode) {
            // "a$$x$$b" becomes "a", an added break, the formula at 1, another added break and
            // "b", the last two both at 6.
            builder.ensureLineBreak(position);
            builder.mathSpan(segment, position);
            builder.text(QStringLiteral("\n"), baseStyle, position + segment.raw.size(), false);
            builder.out.spans.back().synthetic = true;
        } else {
            builder.mathSpan(segment, position);
        }
        position += segment.raw.size();
    }
    // Joins the math delimiters with the bold and code markers: in "a ** $b" the dollar at 5 and
    // the stars at 2 are both open, so firstUnclosed is 2.
    if (unclosed >= 0) {
        builder.markUnclosed(unclosed);
    }
    // A member is not moved implicitly on return; without std::move the whole span list would be
    // copied.
    return std::move(builder.out);
}

// Starting after one of these could split a marker or lose an escape: begun right behind the
// backslash of "\$5", the scan would take the dollar for an opening, because isEscaped cannot see
// before its view.
bool canRestartInlineSpansAfter(QChar previous)
{
    return previous != u'\\' && previous != u'$' && previous != u'*' && previous != u'`';
}

std::vector<InlineSpan> buildInlineSpans(const QTextCharFormat &baseStyle, const QTextCharFormat &codeStyle,
                                         const QString &message)
{
    return buildInlineSpansFrom(baseStyle, codeStyle, message, 0).spans;
}

} // namespace corvida
