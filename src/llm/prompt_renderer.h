#pragma once

#include <QList>
#include <QString>

#include <initializer_list>
#include <optional>

namespace corvida {

// The values a template is rendered with, in insertion order (the order the
// renderer substitutes them in). An absent value renders as "".
class PromptValues {
public:
    struct Entry {
        QString name;
        std::optional<QString> value;
    };

    PromptValues() = default;
    PromptValues(std::initializer_list<Entry> entries);

    // Replaces the value of a name already present in place (keeping its
    // position), else appends it.
    void set(const QString &name, std::optional<QString> value);
    bool contains(const QString &name) const;
    // The value of a name; nullopt both for an absent value and a missing name.
    std::optional<QString> value(const QString &name) const;
    const QList<Entry> &entries() const { return m_entries; }
    qsizetype size() const { return m_entries.size(); }

private:
    QList<Entry> m_entries;
};

// Fills a template's {{ name }} placeholders. Stateless.
class PromptRenderer {
public:
    // For each value in order, every "{{", optional white space, the name
    // (case-sensitive), optional white space and "}}" is replaced by the value,
    // inserted literally. A value inserted earlier is searched by later names,
    // never by its own. Placeholders of names without a value stay as written.
    static QString render(const QString &templateText, const PromptValues &values);

    // Whether the template holds a placeholder of that name anywhere.
    static bool containsPlaceholder(const QString &templateText, const QString &name);
};

} // namespace corvida
