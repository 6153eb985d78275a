#pragma once

#include "models/skill_node.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvida {

// Knowledge points by id, in insertion order. Storing an id that is already
// present replaces its node in place, so the id keeps its first position.
class SkillNodeMap {
public:
    using const_iterator = QList<SkillNodePtr>::const_iterator;

    bool contains(const QString &id) const { return m_index.contains(id); }
    // The node stored under `id`, or null.
    SkillNodePtr value(const QString &id) const;
    qsizetype size() const { return m_nodes.size(); }
    bool isEmpty() const { return m_nodes.isEmpty(); }
    // The nodes in map order.
    const QList<SkillNodePtr> &values() const { return m_nodes; }
    QStringList keys() const;
    const_iterator begin() const { return m_nodes.cbegin(); }
    const_iterator end() const { return m_nodes.cend(); }

    // Stores the node under its id (replacing in place); false when it replaced one.
    bool insert(SkillNodePtr node);

private:
    QList<SkillNodePtr> m_nodes;
    QHash<QString, qsizetype> m_index;
};

// What SkillTreeParser::parse makes of an outline text.
class SkillTreeParseResult {
public:
    SkillTreeParseResult(SkillNodePtr root, SkillNodeMap nodes, QStringList unparsedLines);

    // The synthetic root ("math"); holds the top-level nodes; not in nodes().
    const SkillNodePtr &root() const { return m_root; }
    // Every knowledge-point line's node, in the order its id first occurs,
    // then the placeholders in the order they were made.
    const SkillNodeMap &nodes() const { return m_nodes; }
    // Trimmed non-empty lines that are not knowledge-point lines, in text order.
    const QStringList &unparsedLines() const { return m_unparsedLines; }

private:
    SkillNodePtr m_root;
    SkillNodeMap m_nodes;
    QStringList m_unparsedLines;
};

// One knowledge-point line split into its id and the text after it.
struct OutlineLine {
    QString id;   // "3.1.2"
    QString rest; // trimmed, with one leading full stop and the white space after it dropped

    // A rest that opens with "(" or the full-width "（" marks a leaf line.
    bool isLeaf() const { return rest.startsWith(u'(') || rest.startsWith(u'\xFF08'); }
};

// Turns a knowledge-point outline ("contents.txt") into a tree. Holds no
// state and never throws: unreadable lines are handed back and missing
// parents are marked as placeholders, so callers decide what is an error.
//
// The outline is one knowledge point per line: a dotted id of ASCII digits,
// optional white space, then the rest, e.g. "3.1 Fractions (Y3-4)" (a branch)
// or "3.1.2 (Adding fractions, with pictures)" (a leaf: the rest opens with a
// parenthesis). The static helpers are the line rules every reader of an
// outline shares.
class SkillTreeParser {
public:
    SkillTreeParseResult parse(const QString &text) const;

    // The text's lines, split at CR LF, LF or CR, with a byte-order mark at
    // the start of the first line dropped; lines are not trimmed.
    static QStringList splitOutlineLines(const QString &text);
    // The same lines given one at a time, so no copy of every line is held:
    // an outline of millions of empty lines costs no memory beyond its text.
    static void forEachOutlineLine(const QString &text, const std::function<void(const QString &line)> &visit);
    // White space of outline lines: Unicode White_Space plus U+FEFF.
    static bool isOutlineWhiteSpace(QChar c);
    static QString trimOutlineWhiteSpace(const QString &text);
    // Splits a trimmed line into id and rest, or nullopt when it is not a
    // knowledge-point line. The id is the longest id-shaped start that leaves
    // at least one character: "1.23" gives "1.2" and "3", "1.2" gives "1" and "2".
    static std::optional<OutlineLine> matchOutlineLine(const QString &trimmedLine);

private:
    static void sortChildren(const SkillNodePtr &node);
};

} // namespace corvida
