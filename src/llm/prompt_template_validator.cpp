#include "llm/prompt_template_validator.h"

#include "llm/prompt_variable_registry.h"

#include <QSet>

#include <algorithm>

namespace corvida {

namespace {

// An insertion-ordered set of texts seen through views into the template:
// a text is copied out only the first time it is met, and the set's table
// holds views, not strings of its own.
struct OrderedSet {
    QStringList items;
    QSet<QStringView> seen;

    void add(QStringView item)
    {
        if (!seen.contains(item)) {
            seen.insert(item);
            items.append(item.toString());
        }
    }
};

struct VariableExtraction {
    OrderedSet variables;
    OrderedSet invalid;
};

bool isLineTerminator(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029);
}

bool isVariableName(QStringView text)
{
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Every "{{...}}" on one line, left to right without overlap, taking the
// shortest inner text; a placeholder never spans a line break. Linear: a
// search for "}}" that fails ends at the line's end, and every "{{" before it
// would fail the same way, so the scan goes on from there. The sets hold
// views into `text`, which outlives them.
VariableExtraction extractVariables(const QString &text)
{
    VariableExtraction extraction;
    const QStringView view(text);
    const qsizetype size = view.size();
    qsizetype pos = 0;
    while (pos + 1 < size) {
        if (view[pos] != QLatin1Char('{') || view[pos + 1] != QLatin1Char('{')) {
            ++pos;
            continue;
        }
        qsizetype close = -1;
        qsizetype i = pos + 2;
        for (; i < size; ++i) {
            if (isLineTerminator(view[i])) {
                break;
            }
            if (i + 1 < size && view[i] == QLatin1Char('}') && view[i + 1] == QLatin1Char('}')) {
                close = i;
                break;
            }
        }
        if (close < 0) {
            pos = i;
            continue;
        }
        const QStringView inner = view.mid(pos + 2, close - pos - 2).trimmed();
        if (inner.isEmpty()) {
            extraction.invalid.add(u"{{}}");
        } else if (isVariableName(inner)) {
            extraction.variables.add(inner);
        } else {
            extraction.invalid.add(inner);
        }
        pos = close + 2;
    }
    return extraction;
}

} // namespace

PromptValidationResult PromptTemplateValidator::validate(const QString &templateText, const QString &promptName) const
{
    const QStringList required = PromptVariableRegistry::requiredVariables(promptName);
    const QStringList allowed = PromptVariableRegistry::allowedVariables(promptName);
    const VariableExtraction extraction = extractVariables(templateText);

    PromptValidationResult result;
    for (const QString &name : required) {
        if (!extraction.variables.seen.contains(name)) {
            result.missingRequired.append(name);
        }
    }
    // Shared, not copied, when every name is unknown (a template pasted
    // from elsewhere): a list of thousands is then not built twice.
    const QStringList &names = extraction.variables.items;
    const auto firstAllowed = std::find_if(names.cbegin(), names.cend(),
                                           [&allowed](const QString &name) { return allowed.contains(name); });
    if (firstAllowed == names.cend()) {
        result.unknown = names;
    } else {
        for (const QString &name : names) {
            if (!allowed.contains(name)) {
                result.unknown.append(name);
            }
        }
    }
    result.invalid = extraction.invalid.items;
    return result;
}

} // namespace corvida
