#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace corvida {

struct SkillNode;
// Nodes are shared: the same node sits in the parse result's map and in its
// parent's children, so a change made through one is seen through the other.
using SkillNodePtr = std::shared_ptr<SkillNode>;

// One knowledge point of a course outline; a plain mutable record.
struct SkillNode {
    SkillNode(QString id, QString title, QString rawLine, std::optional<int> yearStart = std::nullopt,
              std::optional<int> yearEnd = std::nullopt, bool isPlaceholder = false);

    static SkillNodePtr create(QString id, QString title, QString rawLine,
                               std::optional<int> yearStart = std::nullopt,
                               std::optional<int> yearEnd = std::nullopt, bool isPlaceholder = false);

    QString id;                     // dotted id, "math" for the synthetic root
    QString title;                  // display title
    QString rawLine;                // the trimmed outline line; "" for the root and placeholders
    std::optional<int> yearStart;   // first school year of the "Y3-4" annotation
    std::optional<int> yearEnd;     // last school year (equals yearStart for a single year)
    std::optional<QString> parentId; // none for top-level nodes, the root and placeholders
    bool isPlaceholder = false;     // made up for a parent id that has no line of its own
    QList<SkillNodePtr> children;   // sorted by compareSkillNodeIds after parsing
};

// Orders two dotted ids: segment by segment (as integers when both segments
// are integers, else by UTF-16 code units), then fewer segments first, then
// the whole texts. Negative, zero or positive as `a` sorts before, with or
// after `b`; different ids never compare equal.
// So 1 < 1.1 < 1.2 < 1.10 < 2 < 10, each parent before its children.
int compareSkillNodeIds(const QString &a, const QString &b);

// compareSkillNodeIds as a strict-weak-order predicate for std::sort.
struct SkillNodeIdLess {
    bool operator()(const QString &a, const QString &b) const { return compareSkillNodeIds(a, b) < 0; }
};

} // namespace corvida
