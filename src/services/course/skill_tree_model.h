#pragma once

// What the skill tree page shows of a course's outline, without any widget:
// the level limit with the expanded ids and the collapse memory, the year
// filter, the search, the selection with its details, the graph of shown
// nodes, the progress fractions and lit flags of one student, and the view
// state as it is saved and read back.
//
// Every walk over the outline is iterative: an outline is teacher-written
// text and may nest as deep as its lines allow.

#include "common/json.h"
#include "db/tables_tutoring.h"
#include "models/skill_tree_parser.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace corvida {

// The nodes the graph shows: the root first, then each shown node after its
// parent (depth first, children in outline order), with the shown children
// of each vertex.
struct SkillTreeGraph {
    QList<SkillNodePtr> vertices;
    QHash<QString, QStringList> children;
    // By vertex: the index of its parent among the vertices (-1 for the
    // root), so that a drawing finds each vertex's children with no lookup
    // by id.
    QList<int> parents;
    // By vertex: its depth (SkillTreeModel::nodeDepth), taken while the
    // node is at hand, so that a drawing sizes its squares without going
    // back to every node.
    QList<int> depths;

    bool contains(const QString &id) const { return children.contains(id); }
};

class SkillTreeModel {
public:
    static constexpr const char *kRootId = "math";
    static constexpr int kMaxSearchChips = 12;

    // Takes the parse result over; the root is titled with the trimmed
    // subject when that is not blank. Starts at the default view: level
    // min(2, maximum depth), all years, nothing selected.
    explicit SkillTreeModel(SkillTreeParseResult parsed, const QString &subject = {});

    const SkillTreeParseResult &parseResult() const { return m_parsed; }
    const SkillNodePtr &root() const { return m_parsed.root(); }
    bool hasNodes() const { return !m_parsed.nodes().isEmpty(); }

    // Structure.
    int maxDepth() const { return m_maxDepth; }
    std::optional<int> firstYear() const { return m_firstYear; }
    std::optional<int> lastYear() const { return m_lastYear; }
    // The years a year filter may take, ascending: every year from the
    // first to the last year while that is at most kMaxListedYears years,
    // else only the years that are a node's first or last year, so that an
    // outline line such as "Y1-2000000000" costs two entries, not two
    // billion. Empty when no node has years.
    const std::vector<int> &yearChoices() const { return m_yearChoices; }
    static constexpr qint64 kMaxListedYears = 100;
    static int nodeDepth(const SkillNode &node);
    // Not a placeholder and without children.
    static bool isLeafNode(const SkillNode &node);
    bool isValidId(const QString &id) const;
    // The root for "math", else the parsed node; null for an unknown id.
    SkillNodePtr nodeById(const QString &id) const;

    // The view.
    int levelLimit() const { return m_levelLimit; }
    std::optional<int> yearFilter() const { return m_yearFilter; }
    bool showRaw() const { return m_showRaw; }
    const QString &searchQuery() const { return m_searchQuery; }
    const std::optional<QString> &selectedId() const { return m_selectedId; }
    // In the order the ids entered the set.
    const QStringList &expandedIds() const { return m_expanded; }
    bool isExpanded(const QString &id) const { return m_expandedSet.contains(id); }

    // "math" and every node with children whose depth is below `level`.
    QStringList expandedForLevel(int level) const;

    // The user's changes. Each that changes what the graph shows rebuilds it
    // and raises the revision.
    void setLevelLimit(int level);
    void setYearFilter(std::optional<int> year);
    void setShowRaw(bool show) { m_showRaw = show; }
    void setSearchQuery(const QString &query) { m_searchQuery = query; }
    // Selects the node, opens the way to it and toggles its own expansion.
    void selectNode(const QString &id);

    // Expansion steps (the graph is not rebuilt by these alone).
    void toggleNodeExpansion(const QString &id);
    void collapseNode(const QString &id);
    void restoreNodeExpansion(const QString &id);
    void expandToNode(const QString &id);

    // The graph of the current view and its revision, raised by each rebuild.
    const SkillTreeGraph &graph() const { return m_graph; }
    int graphRevision() const { return m_graphRevision; }
    void rebuildGraph();

    // The detail rows of a selected node: the path from the root, the
    // children of its parent (of the node itself when it has no parent:
    // the root and the top-level nodes), its own children when it is
    // expanded; each once, sorted by id.
    QList<SkillNodePtr> detailNodesForSelection(const SkillNode &node) const;
    QList<SkillNodePtr> pathToNode(const SkillNode &node) const;
    // The outline line without its id, else the title, else the id.
    static QString nodeDisplayText(const SkillNode &node);
    // Non-placeholder nodes whose id holds the query (case-sensitive) or
    // whose title does (ignoring case), sorted by id; none for an empty query.
    QList<SkillNodePtr> searchResults() const;

    // Progress of the viewed student: replaces the fractions and lit flags.
    void setProgress(const std::vector<ProgressEntry> &entries);
    void clearProgress() { setProgress({}); }
    // 0..1; 0 for a node without progress.
    double nodeProgress(const QString &id) const { return m_progress.value(id, 0.0); }
    bool isLit(const QString &kpKey) const { return m_litKeys.contains(kpKey); }
    bool isNodeFullyLit(const SkillNode &node) const;
    // The node itself for a leaf, else every leaf under it in outline order.
    QList<SkillNodePtr> collectLeafNodes(const SkillNode &node) const;
    // 100 hard, 66 medium, 33 easy pass, else 100 when lit, else 0.
    static int progressScore(const ProgressEntry &entry);

    // The view state: compact JSON with the keys version, levelLimit,
    // yearFilter, expanded, selectedId, searchQuery and showRaw.
    QString viewStateJson() const;
    // Takes a saved view state value by value, falling back to the current
    // one for each missing or mistyped value, then clamps it to this outline
    // (a year filter not among the year choices becomes all years).
    // Rebuilds the graph.
    void applyViewState(const Json &state);
    // An integer as it is; another number truncated; a text trimmed and
    // parsed. Values beyond the int range saturate at its ends.
    static std::optional<int> readInt(const Json &value);
    // The list's text elements trimmed, the empty ones left out.
    static QStringList readStringList(const Json &value);

private:
    void setExpanded(const QStringList &ids);
    void addExpanded(const QString &id);
    void removeExpanded(const QString &id);
    QStringList collectBranchDescendantIds(const SkillNode &node) const;
    static bool coversYear(const SkillNode &node, int year);

    SkillTreeParseResult m_parsed;
    int m_maxDepth = 1;
    std::optional<int> m_firstYear;
    std::optional<int> m_lastYear;
    std::vector<int> m_yearChoices;

    int m_levelLimit = 2;
    std::optional<int> m_yearFilter;
    bool m_showRaw = false;
    QString m_searchQuery;
    std::optional<QString> m_selectedId;
    QStringList m_expanded;
    QSet<QString> m_expandedSet;
    QHash<QString, QStringList> m_collapseMemory;

    SkillTreeGraph m_graph;
    int m_graphRevision = 0;

    QHash<QString, double> m_progress;
    QSet<QString> m_litKeys;
    QSet<QString> m_fullyLit; // inner nodes with every leaf lit
};

} // namespace corvida
