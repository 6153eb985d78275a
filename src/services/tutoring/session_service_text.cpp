// The turn's small text rules: action modes, levels, help bias, and the
// visible text of a reply that is still streaming in.

#include "services/tutoring/session_service_p.h"

namespace corvida::session_detail {

namespace {

// These are the four characters JSON allows between tokens; QChar::isSpace would accept more.
bool isBlank(QChar c)
{
    return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ';
}

// Returns 0 to 15, or -1 for anything else, which also covers non-Latin digits. 'b' gives 1 + 10 =
// 11.
int hexDigit(QChar c)
{
    if (c >= u'0' && c <= u'9') {
        return c.unicode() - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c.unicode() - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c.unicode() - u'A' + 10;
    }
    return -1;
}

// A blank string gives "" rather than nullopt; the callers' lists of accepted words then reject
// it.
std::optional<QString> trimmedLowerText(const Json *value)
{
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return json::toQString(*value).trimmed().toLower();
}

} // namespace

// Folds the _init and _cont variants into their mode, so " Review_Cont " gives "review". Other
// names come back trimmed and in lower case, not rejected.
QString resolveActionMode(const QString &promptName)
{
    const QString name = promptName.trimmed().toLower();
    if (name == u"learn" || name == u"learn_init" || name == u"learn_cont") {
        return QStringLiteral("learn");
    }
    if (name == u"review" || name == u"review_init" || name == u"review_cont") {
        return QStringLiteral("review");
    }
    return name;
}

// Compares exactly, so "learn_init" has learn as its action mode but is not held to the JSON
// contract.
bool isStructuredPrompt(const QString &promptName)
{
    return promptName == u"learn" || promptName == u"review";
}

// Never fails: " harder " gives "HARDER", and missing or unknown text gives "UNCHANGED".
QString normalizeHelpBias(const std::optional<QString> &text)
{
    const QString bias = text.value_or(QString()).trimmed().toUpper();
    if (bias == u"EASIER" || bias == u"HARDER") {
        return bias;
    }
    return QStringLiteral("UNCHANGED");
}

std::optional<QString> normalizeLevel(const Json *value)
{
    std::optional<QString> level = trimmedLowerText(value);
    if (level && (*level == u"easy" || *level == u"medium" || *level == u"hard")) {
        return level;
    }
    return std::nullopt;
}

std::optional<QString> normalizeNextAction(const Json *value)
{
    std::optional<QString> action = trimmedLowerText(value);
    if (action && (*action == u"learn" || *action == u"review")) {
        return action;
    }
    return std::nullopt;
}

// Drops think blocks whatever their letter case: "A<think>x</think>B" gives "AB". It does not
// trim, which is left to callers with a complete reply.
QString sanitizeVisibleTutorText(const QString &text)
{
    if (text.isEmpty()) {
        return text;
    }
    static const QString open = QStringLiteral("<think>");
    static const QString close = QStringLiteral("</think>");
    QString visible;
    qsizetype position = 0;
    while (true) {
        const qsizetype start = text.indexOf(open, position, Qt::CaseInsensitive);
        if (start < 0) {
            visible += QStringView(text).mid(position);
            break;
        }
        visible += QStringView(text).mid(position, start - position);
        const qsizetype end = text.indexOf(close, start + open.size(), Qt::CaseInsensitive);
        // The block is still open, as happens in mid-stream, so everything after the tag stays
        // hidden.
        if (end < 0) {
            break;
        }
        position = end + close.size();
    }
    return visible;
}

// Decodes from just after the opening quote up to the closing quote, the end of the text or an
// escape it cannot read. What was decoded so far is returned in each case, so a cut-off reply is
// still showable.
QString readJsonStringPrefix(const QString &text, qsizetype start)
{
    QString prefix;
    const qsizetype length = text.size();
    qsizetype i = start;
    while (i < length) {
        const QChar c = text.at(i);
        if (c == u'"') {
            break;
        }
        if (c != u'\\') {
            prefix += c;
            ++i;
            continue;
        }
        if (i + 1 >= length) {
            break; // the escape has not arrived yet
        }
        const QChar escaped = text.at(i + 1);
        QChar decoded;
        switch (escaped.unicode()) {
        case u'"':
        case u'\\':
        case u'/':
            decoded = escaped;
            break;
        case u'b':
            decoded = u'\b';
            break;
        case u'f':
            decoded = u'\f';
            break;
        case u'n':
            decoded = u'\n';
            break;
        case u'r':
            decoded = u'\r';
            break;
        case u't':
            decoded = u'\t';
            break;
        case u'u': {
            // i is at the backslash and the digits occupy i + 2 to i + 5, so i + 6 characters must
            // be there.
            if (i + 6 > length) {
                return prefix; // its four digits have not all arrived
            }
            int code = 0;
            for (qsizetype k = i + 2; k < i + 6; ++k) {
                const int digit = hexDigit(text.at(k));
                if (digit < 0) {
                    return prefix;
                }
                code = code * 16 + digit;
            }
            // Each escape adds one UTF-16 unit; a surrogate pair written as two escapes joins up
            // in the QString.
            prefix += QChar(char16_t(code));
            i += 6;
            continue;
        }
        default:
            return prefix;
        }
        prefix += decoded;
        i += 2;
    }
    return prefix;
}

// Looks at the first occurrence of the quoted key only, without parsing the JSON around it.
// {"text" : "Hel gives "Hel". An opening quote with nothing after it gives "", while a value not
// yet begun, or not a string, gives nullopt.
std::optional<QString> extractJsonStringFieldPrefix(const QString &key, const QString &text)
{
    const QString quotedKey = u'"' + key + u'"';
    const qsizetype found = text.indexOf(quotedKey);
    if (found < 0) {
        return std::nullopt;
    }
    const qsizetype length = text.size();
    qsizetype i = found + quotedKey.size();
    while (i < length && isBlank(text.at(i))) {
        ++i;
    }
    if (i >= length || text.at(i) != u':') {
        return std::nullopt;
    }
    ++i;
    while (i < length && isBlank(text.at(i))) {
        ++i;
    }
    if (i >= length || text.at(i) != u'"') {
        return std::nullopt;
    }
    return readJsonStringPrefix(text, i + 1);
}

std::optional<QString> extractStreamingDisplayText(const QString &text)
{
    // Same precedence as in resolveTeacherDisplayText. A "text" that has started but is still
    // empty already wins over "teacher_message".
    for (const QString &key : {QStringLiteral("text"), QStringLiteral("teacher_message")}) {
        if (std::optional<QString> value = extractJsonStringFieldPrefix(key, text)) {
            return sanitizeVisibleTutorText(*value);
        }
    }
    return std::nullopt;
}

} // namespace corvida::session_detail
