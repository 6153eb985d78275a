/*
 * Fills "{{ name }}" placeholders by scanning the text by hand. render makes one pass over the
 * whole text per value, feeding the result of each pass into the next, and containsPlaceholder
 * uses the same matcher, so both agree on what counts as a placeholder. PromptValues supplies the
 * names in a fixed order and holds each name once.
 */
#include "llm/prompt_renderer.h"

namespace corvida {

namespace {

const QString kOpen = QStringLiteral("{{");

// Length of the placeholder of `name` that starts with the "{{" at `pos`, or 0.
qsizetype placeholderLength(const QString &text, qsizetype pos, const QString &name)
{
    const qsizetype size = text.size();
    qsizetype i = pos + 2;
    while (i < size && text.at(i).isSpace()) {
        ++i;
    }
    // Near the end of the text mid() returns a shorter view, which simply compares unequal. A
    // longer name with the same beginning passes here but fails the brace check below.
    if (QStringView(text).mid(i, name.size()) != name) {
        return 0;
    }
    i += name.size();
    while (i < size && text.at(i).isSpace()) {
        ++i;
    }
    // For "{{ a }}" at position 0 the closing braces are found at 5, giving a length of 5 + 2 - 0
    // = 7.
    if (i + 1 < size && text.at(i) == QLatin1Char('}') && text.at(i + 1) == QLatin1Char('}')) {
        return i + 2 - pos;
    }
    return 0;
}

// Values are spliced in by hand: a replacement-string API would read "$1" or
// "\" inside a student's text as back-references.
QString replacePlaceholders(const QString &text, const QString &name, const QString &value)
{
    QString result;
    qsizetype copiedUpTo = 0;
    qsizetype from = 0;
    while (true) {
        const qsizetype pos = text.indexOf(kOpen, from);
        if (pos < 0) {
            break;
        }
        const qsizetype length = placeholderLength(text, pos, name);
        if (length == 0) {
            // Moving on by one character, not two, finds the placeholder in "{{{a}}", whose first
            // "{{" does not match; the extra brace stays in the output.
            from = pos + 1;
            continue;
        }
        result.append(QStringView(text).mid(copiedUpTo, pos - copiedUpTo));
        result.append(value);
        copiedUpTo = pos + length;
        from = copiedUpTo;
    }
    // A match moves this past zero, so zero means nothing was replaced.
    if (copiedUpTo == 0) {
        return text;
    }
    result.append(QStringView(text).mid(copiedUpTo));
    return result;
}

} // namespace

PromptValues::PromptValues(std::initializer_list<Entry> entries)
{
    for (const Entry &entry : entries) {
        set(entry.name, entry.value);
    }
}

void PromptValues::set(const QString &name, std::optional<QString> value)
{
    for (Entry &entry : m_entries) {
        if (entry.name == name) {
            entry.value = std::move(value);
            return;
        }
    }
    m_entries.append(Entry{name, std::move(value)});
}

bool PromptValues::contains(const QString &name) const
{
    for (const Entry &entry : m_entries) {
        if (entry.name == name) {
            return true;
        }
    }
    return false;
}

std::optional<QString> PromptValues::value(const QString &name) const
{
    for (const Entry &entry : m_entries) {
        if (entry.name == name) {
            return entry.value;
        }
    }
    return std::nullopt;
}

QString PromptRenderer::render(const QString &templateText, const PromptValues &values)
{
    QString text = templateText;
    // With a = "{{b}}" set before b = "x", the template "{{a}}" becomes "x"; in the opposite order
    // it ends as "{{b}}".
    for (const PromptValues::Entry &entry : values.entries()) {
        text = replacePlaceholders(text, entry.name, entry.value.value_or(QString()));
    }
    return text;
}

bool PromptRenderer::containsPlaceholder(const QString &templateText, const QString &name)
{
    qsizetype from = 0;
    while (true) {
        const qsizetype pos = templateText.indexOf(kOpen, from);
        if (pos < 0) {
            return false;
        }
        if (placeholderLength(templateText, pos, name) > 0) {
            return true;
        }
        from = pos + 1;
    }
}

} // namespace corvida
