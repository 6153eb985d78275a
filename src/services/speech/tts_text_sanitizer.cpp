/*
 * Turns Markdown text into plain words for speech, and can cut a long text into parts whose speech
 * fits a limit. sanitizeForTts() runs a fixed pipeline: code and math are lifted out behind
 * placeholders, the remainder is parsed by cmark-gfm and rendered as bare text, then the segments
 * are put back, math as spoken words and code as it was written. Whitespace is collapsed last, so
 * the earlier steps may leave doubled blanks and line breaks behind. sanitizeWithinLimit() cuts
 * the source text rather than the speech and runs the pipeline again on each candidate part. The
 * helpers share no mutable state beyond a one-time registration of the cmark extensions.
 */
#include "services/speech/tts_text_sanitizer.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <functional>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>
#include <optional>

namespace corvida {

namespace {

// The text with its code and math replaced by placeholders, and the
// segments in order of appearance.
struct ProtectedText {
    QString text;
    // Segments are stored without their delimiters. A segment's position in its list is the number
    // in its placeholder, and math and code are numbered separately, so neither list may be
    // reordered before restoreSegments() has run.
    QStringList math;
    QStringList code;
};

// A character is escaped when an odd number of backslashes stands directly before it: in "\$" the
// dollar is escaped, in "\\$" the two backslashes pair up and it is not.
bool isEscaped(const QString &text, qsizetype index)
{
    qsizetype backslashes = 0;
    for (qsizetype i = index - 1; i >= 0 && text[i] == QLatin1Char('\\'); --i) {
        ++backslashes;
    }
    return backslashes % 2 == 1;
}

// Tells a formula from dollar signs used as currency. In "$5 and $10" the text between the signs
// is "5 and", which has a blank and no operator, so it is not math; "x" and "a + b" are.
bool shouldTreatInlineMath(const QString &between)
{
    const QString inner = between.trimmed();
    if (inner.isEmpty() || inner.contains(QLatin1Char('\n'))) {
        return false;
    }
    // An operator settles the matter before blanks are looked at, so "a + b" passes although the
    // loop below would reject it for its spaces.
    static const QString operators = QStringLiteral("\\=<>^+-*/");
    for (const QChar c : inner) {
        if (operators.contains(c)) {
            return true;
        }
    }
    bool hasAlnum = false;
    for (const QChar c : inner) {
        if (c.isSpace()) {
            return false;
        }
        // Only ASCII letters and digits count here, so a lone word in another script between two
        // dollars is not taken for a formula.
        hasAlnum = hasAlnum || (c.unicode() < 128 && c.isLetterOrNumber());
    }
    return hasAlnum;
}

// The next "\]" (or "\)") from `from` whose backslash is not itself escaped.
qsizetype findMathClose(const QString &text, const QString &close, qsizetype from)
{
    for (qsizetype at = text.indexOf(close, from); at >= 0; at = text.indexOf(close, at + 1)) {
        if (!isEscaped(text, at)) {
            return at;
        }
    }
    return -1;
}

// Walks the text once, copying ordinary characters and swapping code and math for placeholders
// such as "@@M0@@", which hold no Markdown markup and so pass through cmark unchanged. Every
// branch moves i forward, also when a delimiter has no partner, so the loop ends.
ProtectedText protectSegments(const QString &text)
{
    ProtectedText out;
    QString &written = out.text;
    written.reserve(text.size());
    const qsizetype length = text.size();
    auto addSegment = [&](QStringList &list, QChar kind, const QString &segment) {
        // The number is taken before the append, so it equals the index the segment is about to
        // get.
        written += QStringLiteral("@@") + kind + QString::number(list.size()) + QStringLiteral("@@");
        list.append(segment);
    };
    qsizetype i = 0;
    while (i < length) {
        // For "\[" this asks about the backslash itself. In "\\[" the first backslash is copied
        // alone and the second then counts as escaped, so no display math opens there.
        const bool escaped = isEscaped(text, i);
        const QStringView rest = QStringView(text).mid(i);
        // Fenced code, inline code and display math: the same delimiter
        // closes them, without an escape test; unclosed, the delimiter stays.
        if (!escaped) {
            bool handled = false;
            // The order matters: three backticks must be tried before one, or a fence would be
            // read as an empty inline code segment followed by a stray backtick.
            for (const auto &[delimiter, math] : {std::pair{QLatin1String("```"), false},
                                                  std::pair{QLatin1String("`"), false},
                                                  std::pair{QLatin1String("$$"), true}}) {
                if (!rest.startsWith(delimiter)) {
                    continue;
                }
                const qsizetype width = delimiter.size();
                const qsizetype close = text.indexOf(delimiter, i + width);
                if (close >= 0) {
                    addSegment(math ? out.math : out.code, math ? QLatin1Char('M') : QLatin1Char('C'),
                               text.mid(i + width, close - i - width));
                    i = close + width;
                } else {
                    written += delimiter;
                    // Steps over the whole delimiter. Moving by one character would let the rest
                    // of an unclosed fence be matched again as inline code.
                    i += width;
                }
                handled = true;
                break;
            }
            if (handled) {
                continue;
            }
        }
        if (!escaped && (rest.startsWith(QLatin1String("\\[")) || rest.startsWith(QLatin1String("\\(")))) {
            const QString open = rest.left(2).toString();
            const QString close = open == QLatin1String("\\[") ? QStringLiteral("\\]") : QStringLiteral("\\)");
            const qsizetype at = findMathClose(text, close, i + 2);
            if (at >= 0) {
                addSegment(out.math, QLatin1Char('M'), text.mid(i + 2, at - i - 2));
                i = at + 2;
            } else {
                written += open;
                i += 2;
            }
            continue;
        }
        if (!escaped && text[i] == QLatin1Char('$')) {
            // Inline math has to close on its own line, so a single dollar cannot pair with one in
            // a later paragraph.
            qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), i + 1);
            if (lineEnd < 0) {
                lineEnd = length;
            }
            qsizetype close = -1;
            for (qsizetype at = text.indexOf(QLatin1Char('$'), i + 1); at >= 0 && at < lineEnd;
                 at = text.indexOf(QLatin1Char('$'), at + 1)) {
                if (!isEscaped(text, at)) {
                    close = at;
                    break;
                }
            }
            if (close >= 0) {
                const QString between = text.mid(i + 1, close - i - 1);
                if (shouldTreatInlineMath(between)) {
                    addSegment(out.math, QLatin1Char('M'), between);
                    i = close + 1;
                    continue;
                }
            }
            // Reached when there is no closing dollar or the content does not look like math. Only
            // this one sign is copied, so a following dollar still gets its own chance to open a
            // formula.
            written += QLatin1Char('$');
            i += 1;
            continue;
        }
        written += text[i];
        i += 1;
    }
    return out;
}

// Renders the parsed document as plain text: blocks end in one newline,
// list items begin with "- ", inline markup keeps only its text.
class MarkdownPlainTextRenderer {
public:
    QString render(cmark_node *document)
    {
        for (cmark_node *child = cmark_node_first_child(document); child; child = cmark_node_next(child)) {
            renderNode(child);
        }
        return m_out;
    }

private:
    // cmark owns the returned string and frees it with the node, so it is copied into a QString
    // here. Nodes without a literal give a null pointer, read as empty text.
    static QString literal(cmark_node *node)
    {
        const char *text = cmark_node_get_literal(node);
        return text ? QString::fromUtf8(text) : QString();
    }

    // Collects the text below a node without touching m_out, so that the caller can check whether
    // a link has a label before anything is written.
    static QString textContent(cmark_node *node)
    {
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
            return literal(node);
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            return QStringLiteral("\n");
        default:
            break;
        }
        QString text;
        for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
            text += textContent(child);
        }
        return text;
    }

    void write(const QString &text)
    {
        if (text.isEmpty()) {
            return;
        }
        m_out += text;
        m_endsWithNewline = text.endsWith(QLatin1Char('\n'));
    }

    // Nested blocks each ask for a line end when they close. A paragraph in an item in a list asks
    // three times, and the check keeps that to one newline.
    void writeNewline()
    {
        if (!m_endsWithNewline) {
            write(QStringLiteral("\n"));
        }
    }

    void renderChildren(cmark_node *node)
    {
        for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
            renderNode(child);
        }
    }

    void renderNode(cmark_node *node)
    {
        // The node types of extensions such as tables are variables set at registration, not enum
        // constants, so they cannot be case labels and end up in the default branch.
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
            write(literal(node));
            return;
        case CMARK_NODE_SOFTBREAK:
            write(QStringLiteral("\n"));
            return;
        case CMARK_NODE_LINEBREAK:
            writeNewline();
            return;
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_BLOCK_QUOTE:
        case CMARK_NODE_HEADING:
        case CMARK_NODE_LIST:
            renderChildren(node);
            writeNewline();
            return;
        case CMARK_NODE_ITEM:
        case CMARK_NODE_FOOTNOTE_DEFINITION:
            write(QStringLiteral("- "));
            renderChildren(node);
            writeNewline();
            return;
        case CMARK_NODE_CODE:
            write(literal(node));
            return;
        // Indented blocks and blocks fenced with tildes arrive here, since protectSegments()
        // recognises only backticks.
        case CMARK_NODE_CODE_BLOCK:
            write(literal(node));
            writeNewline();
            return;
        case CMARK_NODE_LINK: {
            const QString text = textContent(node);
            const char *url = cmark_node_get_url(node);
            // A link without a label falls back to its address, so that it does not vanish from
            // the speech.
            write(text.isEmpty() && url ? QString::fromUtf8(url) : text);
            return;
        }
        case CMARK_NODE_IMAGE:
            write(textContent(node));
            return;
        case CMARK_NODE_FOOTNOTE_REFERENCE:
            write(literal(node));
            return;
        case CMARK_NODE_HTML_BLOCK:
        // Only the tag is dropped for inline HTML: in "<b>hi</b>" the word is a text node of its
        // own and is still written. An HTML block is dropped with its content.
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_CUSTOM_BLOCK:
        case CMARK_NODE_CUSTOM_INLINE:
        case CMARK_NODE_THEMATIC_BREAK:
            return;
        default:
            // Emphasis, strikethrough, tables and their rows and cells: the
            // text of the children, nothing between them.
            renderChildren(node);
            return;
        }
    }

    QString m_out;
    // Kept by write() alone; text appended to m_out by another way would leave it stale and cause
    // missing or doubled newlines.
    bool m_endsWithNewline = false;
};

QString markdownToPlainText(QString text)
{
    static std::once_flag registered;
    // Registration is global to the process and has to come before the lookup by name below;
    // call_once also covers first calls from several threads at once.
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

    text.remove(QLatin1Char('\r'));
    const QByteArray utf8 = text.toUtf8();
    std::unique_ptr<cmark_parser, void (*)(cmark_parser *)> parser(cmark_parser_new(CMARK_OPT_FOOTNOTES),
                                                                   cmark_parser_free);
    for (const char *name : {"table", "strikethrough", "autolink", "tagfilter", "tasklist"}) {
        if (cmark_syntax_extension *extension = cmark_find_syntax_extension(name)) {
            cmark_parser_attach_syntax_extension(parser.get(), extension);
        }
    }
    cmark_parser_feed(parser.get(), utf8.constData(), static_cast<size_t>(utf8.size()));
    std::unique_ptr<cmark_node, void (*)(cmark_node *)> document(cmark_parser_finish(parser.get()), cmark_node_free);
    // Without a document the text goes back with its markup. The placeholders are still in it, so
    // the caller can restore the segments as usual.
    if (!document) {
        return text;
    }
    return MarkdownPlainTextRenderer().render(document.get());
}

// Skips white space from `from`, then expects a brace group. Returns its content without the outer
// braces and the index just past the closing one; inner groups stay whole, so "{a{b}}" gives
// "a{b}". No group, or one that never closes, gives nullopt.
std::optional<std::pair<QString, qsizetype>> extractBraceContent(const QString &text, qsizetype from)
{
    qsizetype i = from;
    while (i < text.size() && text[i].isSpace()) {
        ++i;
    }
    if (i >= text.size() || text[i] != QLatin1Char('{')) {
        return std::nullopt;
    }
    int depth = 0;
    for (qsizetype j = i; j < text.size(); ++j) {
        if (text[j] == QLatin1Char('{')) {
            ++depth;
        } else if (text[j] == QLatin1Char('}') && --depth == 0) {
            return std::pair{text.mid(i + 1, j - i - 1), j + 1};
        }
    }
    return std::nullopt;
}

// In "\frac{1}{2}" the numerator group starts at 5 and ends before 8, the denominator ends before
// 11, and those 11 characters become "1 over 2".
QString replaceFraction(QString math)
{
    static const QString command = QStringLiteral("\\frac");
    qsizetype at = math.indexOf(command);
    while (at >= 0) {
        const auto numerator = extractBraceContent(math, at + command.size());
        const auto denominator = numerator ? extractBraceContent(math, numerator->second) : std::nullopt;
        if (!numerator || !denominator) {
            // A command without two brace groups is left in place and the search moves past it,
            // otherwise the same match would be found forever. replaceCommands() later blanks out
            // the command word.
            at = math.indexOf(command, at + command.size());
            continue;
        }
        const QString words = numerator->first + QStringLiteral(" over ") + denominator->first;
        math.replace(at, denominator->second - at, words);
        at = math.indexOf(command, at + words.size());
    }
    return math;
}

// Works like replaceFraction() with one group. Running after it, it also finds roots that stood
// inside a fraction: "\frac{\sqrt{x}}{2}" arrives as "\sqrt{x} over 2" and leaves as "square root
// of x over 2".
QString replaceRoot(QString math)
{
    static const QString command = QStringLiteral("\\sqrt");
    qsizetype at = math.indexOf(command);
    while (at >= 0) {
        const auto content = extractBraceContent(math, at + command.size());
        if (!content) {
            at = math.indexOf(command, at + command.size());
            continue;
        }
        const QString words = QStringLiteral("square root of ") + content->first;
        math.replace(at, content->second - at, words);
        at = math.indexOf(command, at + words.size());
    }
    return math;
}

QString replacePowers(QString math)
{
    // The lookahead keeps "x^23" from becoming "x squared3"; it is left for the digits pattern,
    // which gives "x to the power of 23". That pattern has to run last, as it would also match
    // "^2" and "^3".
    static const QRegularExpression squared(QStringLiteral("\\^2(?![0-9])"));
    static const QRegularExpression cubed(QStringLiteral("\\^3(?![0-9])"));
    static const QRegularExpression braced(QStringLiteral("\\^\\{([^{}]+)\\}"));
    static const QRegularExpression digits(QStringLiteral("\\^([0-9]+)"));
    math.replace(squared, QStringLiteral(" squared"));
    math.replace(cubed, QStringLiteral(" cubed"));
    math.replace(braced, QStringLiteral(" to the power of \\1"));
    math.replace(digits, QStringLiteral(" to the power of \\1"));
    return math;
}

QString replaceCommands(QString math)
{
    // Replaced from top to bottom by plain substring search, so a command must stand before any
    // other that is its prefix: with "\in" ahead of "\infty", the latter would turn into " in
    // fty". The same holds for "\subseteq" and "\subset". The blanks around the words keep them
    // apart from their neighbours.
    static const std::pair<const char *, const char *> words[] = {
        {"\\cdot", " times "},
        {"\\times", " times "},
        {"\\div", " divided by "},
        {"\\pm", " plus or minus "},
        {"\\mp", " minus or plus "},
        {"\\le", " less than or equal to "},
        {"\\ge", " greater than or equal to "},
        {"\\neq", " not equal to "},
        {"\\approx", " approximately "},
        {"\\infty", " infinity "},
        {"\\cup", " union "},
        {"\\cap", " intersection "},
        {"\\in", " in "},
        {"\\notin", " not in "},
        {"\\subseteq", " subset or equal to "},
        {"\\supseteq", " superset or equal to "},
        {"\\subset", " subset of "},
        {"\\supset", " superset of "},
        {"\\to", " approaches "},
        {"\\rightarrow", " approaches "},
        {"\\Rightarrow", " implies "},
        {"\\mathbb{R}", " real numbers "},
        {"\\mathbb{Z}", " integers "},
        {"\\mathbb{Q}", " rationals "},
        {"\\mathbb{N}", " natural numbers "},
        {"\\mathbb{C}", " complex numbers "},
        {"\\pi", " pi "},
        {"\\theta", " theta "},
        {"\\alpha", " alpha "},
        {"\\beta", " beta "},
        {"\\gamma", " gamma "},
        {"\\delta", " delta "},
        {"\\lambda", " lambda "},
        {"\\mu", " mu "},
        {"\\sigma", " sigma "},
    };
    for (const auto &[command, spoken] : words) {
        math.replace(QLatin1String(command), QLatin1String(spoken));
    }
    static const QRegularExpression otherCommand(QStringLiteral("\\\\[A-Za-z]+"));
    math.replace(QLatin1Char('<'), QLatin1String(" less than "));
    math.replace(QLatin1Char('>'), QLatin1String(" greater than "));
    // Runs after the table, since it blanks out whatever command is still left, including those
    // with a spoken form.
    math.replace(otherCommand, QStringLiteral(" "));
    return math;
}

QString normalizeWhitespace(const QString &text)
{
    QString out;
    out.reserve(text.size());
    bool pendingBlank = false;
    for (const QChar c : text) {
        if (c.isSpace()) {
            // A blank is only noted here and written before the next visible character. Leading
            // white space is thus dropped, trailing white space never gets written, and "  a \n b
            // " becomes "a b".
            pendingBlank = !out.isEmpty();
            continue;
        }
        if (pendingBlank) {
            out += QLatin1Char(' ');
            pendingBlank = false;
        }
        out += c;
    }
    return out;
}

// Example: "\left(\frac{x^2}{2}\right)" loses its sizing commands, becomes "(x^2 over 2)" and then
// "(x squared over 2)".
QString sanitizeMath(QString math)
{
    // Has to go before the command table, where "\le" would match the start of "\left". The
    // lookahead spares "\rightarrow", which has words of its own.
    static const QRegularExpression sizing(QStringLiteral("\\\\left|\\\\right(?!arrow)"));
    math.remove(sizing);
    // Fractions, roots and powers find their arguments by the braces, and the number sets in the
    // table contain braces too, so braces may be blanked out only after these steps.
    math = replaceCommands(replacePowers(replaceRoot(replaceFraction(std::move(math)))));
    math.replace(QLatin1Char('{'), QLatin1Char(' '));
    math.replace(QLatin1Char('}'), QLatin1Char(' '));
    math.replace(QLatin1Char('\\'), QLatin1Char(' '));
    return normalizeWhitespace(math);
}

// Puts every segment back in place of "@@<kind><index>@@"; a placeholder
// whose index is not in the list stays.
QString restoreSegments(const QString &text, QChar kind, const QStringList &segments,
                        const std::function<QString(const QString &)> &transform)
{
    if (segments.isEmpty()) {
        return text;
    }
    static const QRegularExpression math(QStringLiteral("@@M([0-9]+)@@"));
    static const QRegularExpression code(QStringLiteral("@@C([0-9]+)@@"));
    const QRegularExpression &pattern = kind == QLatin1Char('M') ? math : code;
    QString out;
    qsizetype last = 0;
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        bool ok = false;
        const qsizetype index = match.captured(1).toLongLong(&ok);
        out += QStringView(text).mid(last, match.capturedStart() - last);
        // A number too large for the conversion leaves ok false, so such a placeholder is copied
        // unchanged instead of being used as an index.
        out += ok && index < segments.size() ? transform(segments[index]) : match.captured();
        last = match.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

// Counts only when white space follows, which partEnd() checks, so the point in "3.14" does not
// end a sentence.
bool endsSentence(QChar c)
{
    return c == QLatin1Char('.') || c == QLatin1Char('!') || c == QLatin1Char('?');
}

bool endsSentenceWithoutSpace(QChar c)
{
    return c == QChar(0x3002) || c == QChar(0xFF01) || c == QChar(0xFF1F); // 。！？
}

// Where to end a part that may be at most `text` long: after the last
// sentence end (a line break, ". ", "! ", "? " or a full-width end), else
// after the last white space, else at the end, but not between the halves
// of a surrogate pair.
qsizetype partEnd(QStringView text)
{
    // Searches backwards to make the part as long as possible and keeps the break character in it.
    // "Hi. Pi is 3.14" is cut after index 3, giving "Hi. ".
    for (qsizetype at = text.size() - 1; at >= 0; --at) {
        const QChar c = text[at];
        if (c == QLatin1Char('\n') || endsSentenceWithoutSpace(c)
            || (c.isSpace() && at >= 1 && endsSentence(text[at - 1]))) {
            return at + 1;
        }
    }
    for (qsizetype at = text.size() - 1; at >= 0; --at) {
        if (text[at].isSpace()) {
            return at + 1;
        }
    }
    const qsizetype end = text.size();
    // For a non-empty text the result is at least 1, even if it is a lone high surrogate;
    // sanitizeWithinLimit() needs that to make progress.
    return end > 1 && text[end - 1].isHighSurrogate() ? end - 1 : end;
}

} // namespace

// Returns pairs of source text and its speech. The source pieces joined in order give back the
// whole text, and a blank text yields one part with empty speech. Sizes are QString lengths, so
// UTF-16 units. A part of a single unit is accepted even when its speech exceeds the limit, as it
// cannot be cut further.
QList<TtsSpeechPart> TtsTextSanitizer::sanitizeWithinLimit(const QString &text, qsizetype limit) const
{
    QList<TtsSpeechPart> parts;
    QString rest = text;
    for (;;) {
        QString speech = sanitizeForTts(rest);
        if (speech.size() <= limit || rest.size() <= 1) {
            parts.append({rest, speech});
            return parts;
        }
        // Speech is seldom longer than its text, so a part of `limit`
        // characters is tried first, then shorter ones while its speech is
        // still too long (math read out in words is longer).
        qsizetype window = std::min(rest.size() - 1, std::max<qsizetype>(limit, 1));
        for (;;) {
            const qsizetype end = partEnd(QStringView(rest).left(window));
            QString part = rest.left(end);
            speech = sanitizeForTts(part);
            if (speech.size() <= limit || end <= 1) {
                parts.append({std::move(part), std::move(speech)});
                rest.remove(0, end);
                break;
            }
            // Shrinks in proportion to the overshoot: with a limit of 4096, a part of 4000 whose
            // speech has 5000 characters is retried with 4000 * 4096 / 5000 = 3276. The upper
            // bound end - 1 makes each try strictly shorter, so the loop ends; end is at least 2
            // here, which keeps the bounds in order.
            window = std::clamp<qsizetype>(end * limit / speech.size(), 1, end - 1);
        }
    }
}

QString TtsTextSanitizer::sanitizeForTts(const QString &text) const
{
    if (text.trimmed().isEmpty()) {
        return QString();
    }
    // Must come before the Markdown parser, which would take "*", "_" and backslashes inside
    // formulas for markup. "Area is $x^2$" is parsed as "Area is @@M0@@" and ends as "Area is x
    // squared".
    const ProtectedText protectedText = protectSegments(text);
    QString plain = markdownToPlainText(protectedText.text);
    plain = restoreSegments(plain, QLatin1Char('M'), protectedText.math, sanitizeMath);
    // Code goes back after math, so code that itself contains something like "@@M0@@" is not
    // expanded.
    plain = restoreSegments(plain, QLatin1Char('C'), protectedText.code, [](const QString &code) { return code; });
    return normalizeWhitespace(plain);
}

} // namespace corvida
