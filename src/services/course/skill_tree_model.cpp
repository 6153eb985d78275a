/*
 * Keeps the view of one parsed skill tree: open branches, level limit, year filter, selection,
 * search text and node progress. The graph of visible nodes is derived from that state by
 * rebuildGraph. setLevelLimit, setYearFilter, selectNode and applyViewState rebuild it themselves,
 * while toggleNodeExpansion, collapseNode, restoreNodeExpansion and expandToNode change only the
 * expansion and leave the rebuild to their caller. setProgress works apart from the graph, summing
 * leaf scores upwards and storing the results by node id. viewStateJson and applyViewState write
 * and read back the view, without the progress.
 */
#include "services/course/skill_tree_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvida {

namespace {

const QString &rootId()
{
    static const QString id = QString::fromLatin1(SkillTreeModel::kRootId);
    return id;
}

// Clamps before the cast because converting an out-of-range floating value to int is undefined.
// NaN would pass through the clamp, so a caller has to rule it out first, as readInt does.
int saturatedInt(long double value)
{
    constexpr auto low = static_cast<long double>(std::numeric_limits<int>::min());
    constexpr auto high = static_cast<long double>(std::numeric_limits<int>::max());
    return static_cast<int>(std::clamp(value, low, high));
}

void sortById(QList<SkillNodePtr> &nodes)
{
    std::sort(nodes.begin(), nodes.end(),
              [](const SkillNodePtr &a, const SkillNodePtr &b) { return compareSkillNodeIds(a->id, b->id) < 0; });
}

// Every node under `node` (not the node itself), parents before children.
template <typename Visit>
void forEachDescendant(const SkillNode &node, Visit visit)
{
    QList<const SkillNode *> pending;
    // The stack hands out its last entry first, so children are pushed in reverse to be visited in
    // their own order.
    for (auto child = node.children.crbegin(); child != node.children.crend(); ++child) {
        pending.append(child->get());
    }
    while (!pending.isEmpty()) {
        const SkillNode *current = pending.takeLast();
        visit(*current);
        for (auto child = current->children.crbegin(); child != current->children.crend(); ++child) {
            pending.append(child->get());
        }
    }
}

// The nodes reachable from `root`, each after all of its children.
QList<const SkillNode *> postOrder(const SkillNode &root)
{
    // Collects parents before children, then reverses the list. For a root with children A and B,
    // where A has the child A1, the walk gives root, B, A, A1 and the result is A1, A, B, root.
    QList<const SkillNode *> order;
    QList<const SkillNode *> pending{&root};
    while (!pending.isEmpty()) {
        const SkillNode *current = pending.takeLast();
        order.append(current);
        for (const SkillNodePtr &child : current->children) {
            pending.append(child.get());
        }
    }
    std::reverse(order.begin(), order.end());
    return order;
}

} // namespace

SkillTreeModel::SkillTreeModel(SkillTreeParseResult parsed, const QString &subject)
    : m_parsed(std::move(parsed))
{
    const QString title = subject.trimmed();
    if (!title.isEmpty()) {
        m_parsed.root()->title = title;
    }
    std::vector<int> endYears;
    for (const SkillNodePtr &node : m_parsed.nodes()) {
        m_maxDepth = std::max(m_maxDepth, nodeDepth(*node));
        if (node->yearStart && node->yearEnd) {
            m_firstYear = m_firstYear ? std::min(*m_firstYear, *node->yearStart) : *node->yearStart;
            m_lastYear = m_lastYear ? std::max(*m_lastYear, *node->yearEnd) : *node->yearEnd;
            // Both ends of each range are kept in case the full span is too wide to list year by
            // year.
            endYears.push_back(*node->yearStart);
            endYears.push_back(*node->yearEnd);
        }
    }
    if (m_firstYear && m_lastYear) {
        // The years come from outline text, which a teacher writes and a
        // student receives: a range as wide as an int would otherwise make
        // billions of entries.
        if (qint64(*m_lastYear) - qint64(*m_firstYear) + 1 <= kMaxListedYears) {
            // 64-bit, so a last year at the top of the int range ends the loop.
            for (qint64 year = *m_firstYear; year <= *m_lastYear; ++year) {
                m_yearChoices.push_back(int(year));
            }
        } else {
            // The choices must be sorted, since applyViewState searches them with a binary search.
            // Ranges 1 to 3 and 2 to 9 would give 1, 2, 3, 9 on this path.
            std::sort(endYears.begin(), endYears.end());
            endYears.erase(std::unique(endYears.begin(), endYears.end()), endYears.end());
            m_yearChoices = std::move(endYears);
        }
    }
    m_levelLimit = std::min(2, m_maxDepth);
    setExpanded(expandedForLevel(m_levelLimit));
    rebuildGraph();
}

int SkillTreeModel::nodeDepth(const SkillNode &node)
{
    if (node.id == rootId()) {
        return 0;
    }
    // Depth comes from the id's text, not from the parent links: "1.2.3" has two dots and so depth
    // 3.
    return static_cast<int>(node.id.count(u'.')) + 1;
}

bool SkillTreeModel::isLeafNode(const SkillNode &node)
{
    // A placeholder without children is not a leaf, so it adds nothing to progress and is not
    // returned by collectLeafNodes.
    return !node.isPlaceholder && node.children.isEmpty();
}

bool SkillTreeModel::isValidId(const QString &id) const
{
    return id == rootId() || m_parsed.nodes().contains(id);
}

SkillNodePtr SkillTreeModel::nodeById(const QString &id) const
{
    return id == rootId() ? m_parsed.root() : m_parsed.nodes().value(id);
}

QStringList SkillTreeModel::expandedForLevel(int level) const
{
    QStringList ids{rootId()};
    for (const SkillNodePtr &node : m_parsed.nodes()) {
        // An open node shows its children one level further down, hence the strict comparison:
        // level 2 opens the nodes of depth 1, which makes those of depth 2 visible.
        if (!node->children.isEmpty() && nodeDepth(*node) < level) {
            ids.append(node->id);
        }
    }
    return ids;
}

void SkillTreeModel::setExpanded(const QStringList &ids)
{
    m_expanded.clear();
    m_expandedSet.clear();
    for (const QString &id : ids) {
        addExpanded(id);
    }
}

void SkillTreeModel::addExpanded(const QString &id)
{
    // m_expanded keeps the order of expansion and m_expandedSet answers lookups. The two must hold
    // the same ids, so changes go through addExpanded, removeExpanded or setExpanded.
    if (!m_expandedSet.contains(id)) {
        m_expandedSet.insert(id);
        m_expanded.append(id);
    }
}

void SkillTreeModel::removeExpanded(const QString &id)
{
    if (m_expandedSet.remove(id)) {
        m_expanded.removeOne(id);
    }
}

void SkillTreeModel::setLevelLimit(int level)
{
    // The clamp needs m_maxDepth to be at least 1. The new level replaces branches opened or
    // closed by hand, but what m_collapseMemory remembers is kept.
    m_levelLimit = std::clamp(level, 1, m_maxDepth);
    setExpanded(expandedForLevel(m_levelLimit));
    rebuildGraph();
}

void SkillTreeModel::setYearFilter(std::optional<int> year)
{
    // The year is taken as given; only applyViewState checks it against the listed choices.
    m_yearFilter = year;
    rebuildGraph();
}

void SkillTreeModel::selectNode(const QString &id)
{
    if (!nodeById(id)) {
        return;
    }
    m_selectedId = id;
    // Ancestors are opened first so that the node is reachable in the graph. That step can also
    // bring back the node's own expansion from an ancestor's memory, and the toggle then acts on
    // the resulting state. Selecting an open branch a second time closes it.
    expandToNode(id);
    toggleNodeExpansion(id);
    rebuildGraph();
}

void SkillTreeModel::toggleNodeExpansion(const QString &id)
{
    const SkillNodePtr node = nodeById(id);
    if (!node || isLeafNode(*node)) {
        return;
    }
    if (isExpanded(id)) {
        collapseNode(id);
    } else {
        restoreNodeExpansion(id);
    }
}

QStringList SkillTreeModel::collectBranchDescendantIds(const SkillNode &node) const
{
    QStringList ids;
    forEachDescendant(node, [&](const SkillNode &descendant) {
        if (!descendant.children.isEmpty()) {
            ids.append(descendant.id);
        }
    });
    return ids;
}

void SkillTreeModel::collapseNode(const QString &id)
{
    const SkillNodePtr node = nodeById(id);
    if (!node) {
        return;
    }
    // Only branches open at this moment are remembered. If 1.1 was collapsed earlier, it keeps its
    // own memory, and collapsing and restoring 1 leaves 1.1 closed.
    QStringList remembered;
    for (const QString &descendant : collectBranchDescendantIds(*node)) {
        if (isExpanded(descendant)) {
            remembered.append(descendant);
        }
    }
    // In the order they were expanded, so a restore keeps that order.
    std::sort(remembered.begin(), remembered.end(), [this](const QString &a, const QString &b) {
        return m_expanded.indexOf(a) < m_expanded.indexOf(b);
    });
    // Removal has to follow the sort, which looks up each id's position in m_expanded.
    removeExpanded(id);
    for (const QString &descendant : remembered) {
        removeExpanded(descendant);
    }
    m_collapseMemory.insert(id, remembered);
}

void SkillTreeModel::restoreNodeExpansion(const QString &id)
{
    addExpanded(id);
    // Taking the entry uses the memory up; with none stored, only the node itself is opened.
    const QStringList remembered = m_collapseMemory.take(id);
    for (const QString &descendant : remembered) {
        if (isValidId(descendant)) {
            addExpanded(descendant);
        }
    }
}

void SkillTreeModel::expandToNode(const QString &id)
{
    SkillNodePtr current = nodeById(id);
    // Starts at the parent, so the expansion of `id` itself is not set directly. A parent id that
    // names no node is still added, and the walk ends there.
    while (current && current->parentId) {
        const QString parentId = *current->parentId;
        SkillNodePtr parent = nodeById(parentId);
        if (parent) {
            restoreNodeExpansion(parentId);
        } else {
            addExpanded(parentId);
        }
        current = parent;
    }
}

bool SkillTreeModel::coversYear(const SkillNode &node, int year)
{
    // Both ends count, and a node lacking either year covers no year at all.
    return node.yearStart && node.yearEnd && *node.yearStart <= year && year <= *node.yearEnd;
}

void SkillTreeModel::rebuildGraph()
{
    SkillTreeGraph graph;
    // With a year filter, which nodes match by themselves or below: one
    // pass from the leaves up instead of a search under every node.
    QSet<const SkillNode *> matching;
    if (m_yearFilter) {
        // Children come before their parent in this order, so their result is already known. A
        // parent matches through any matching child, which keeps the path to a match visible, but
        // a matching parent does not bring in children that do not match.
        for (const SkillNode *node : postOrder(*root())) {
            bool matches = coversYear(*node, *m_yearFilter);
            for (const SkillNodePtr &child : node->children) {
                matches = matches || matching.contains(child.get());
            }
            if (matches) {
                matching.insert(node);
            }
        }
    }
    // A child is looked at only under a shown parent that is the root or
    // expanded, which is the same as all its ancestors below the root being
    // expanded.
    graph.children.insert(rootId(), {});
    QList<SkillNodePtr> pending{root()};
    // Runs in step with `pending`, holding the vertex index of each waiting node's parent; -1
    // stands for the root's missing parent. The two lists must be pushed and popped together.
    QList<int> pendingParents{-1};
    while (!pending.isEmpty()) {
        const SkillNodePtr parent = pending.takeLast();
        // The index is taken before the append, so it is the position this node is about to get.
        // vertices, parents and depths share that index: the root is 0, and its children record 0
        // as their parent.
        const int parentIndex = static_cast<int>(graph.vertices.size());
        graph.vertices.append(parent);
        graph.parents.append(pendingParents.takeLast());
        graph.depths.append(nodeDepth(*parent));
        if (parent != root() && !isExpanded(parent->id)) {
            continue;
        }
        QStringList shown;
        QList<SkillNodePtr> next;
        for (const SkillNodePtr &child : parent->children) {
            // A child already in the graph is skipped, so an id is not shown twice.
            if (graph.contains(child->id) || (m_yearFilter && !matching.contains(child.get()))) {
                continue;
            }
            shown.append(child->id);
            // An empty entry goes in at once, so a leaf or a closed branch also has a key; an open
            // one gets its list filled in when its turn comes.
            graph.children.insert(child->id, {});
            next.append(child);
        }
        graph.children.insert(parent->id, shown);
        for (auto child = next.crbegin(); child != next.crend(); ++child) {
            pending.append(*child);
            pendingParents.append(parentIndex);
        }
    }
    m_graph = std::move(graph);
    // Rises with each rebuild, even when the new graph equals the old one.
    ++m_graphRevision;
}

QList<SkillNodePtr> SkillTreeModel::pathToNode(const SkillNode &node) const
{
    QList<SkillNodePtr> path;
    QSet<QString> seen;
    SkillNodePtr current = nodeById(node.id);
    // The `seen` set ends the walk if parent links form a loop. If the chain breaks off before the
    // root, the root is put in front below, so the path starts there in every case.
    while (current && !seen.contains(current->id)) {
        seen.insert(current->id);
        path.prepend(current);
        current = current->parentId ? m_parsed.nodes().value(*current->parentId) : nullptr;
    }
    if (path.isEmpty() || path.first()->id != rootId()) {
        path.prepend(root());
    }
    return path;
}

QList<SkillNodePtr> SkillTreeModel::detailNodesForSelection(const SkillNode &node) const
{
    QList<SkillNodePtr> rows;
    QSet<QString> added;
    const auto add = [&](const SkillNodePtr &candidate) {
        if (candidate && !added.contains(candidate->id)) {
            added.insert(candidate->id);
            rows.append(candidate);
        }
    };
    // Rows are gathered from the path, then the siblings, or the children when there is no parent
    // id, then the children of an open node. These overlap, so `add` drops repeats, and the final
    // sort makes the order of gathering irrelevant.
    for (const SkillNodePtr &step : pathToNode(node)) {
        add(step);
    }
    const SkillNodePtr self = nodeById(node.id);
    const SkillNodePtr parent = node.parentId ? m_parsed.nodes().value(*node.parentId) : nullptr;
    if (node.parentId) {
        if (parent) {
            for (const SkillNodePtr &sibling : parent->children) {
                add(sibling);
            }
        }
    } else if (self) {
        for (const SkillNodePtr &child : self->children) {
            add(child);
        }
    }
    if (self && !self->children.isEmpty() && isExpanded(self->id)) {
        for (const SkillNodePtr &child : self->children) {
            add(child);
        }
    }
    sortById(rows);
    return rows;
}

QString SkillTreeModel::nodeDisplayText(const SkillNode &node)
{
    // The outline's own split, so a full stop after the id ("1.2. (Angles)")
    // stays out of the row as it stays out of the title.
    const QString line = SkillTreeParser::trimOutlineWhiteSpace(node.rawLine);
    if (!line.isEmpty()) {
        const std::optional<OutlineLine> split = SkillTreeParser::matchOutlineLine(line);
        const QString rest = split ? split->rest : line;
        // A line with nothing after its id shows the title instead; the id itself is used only
        // when there is no raw line and no title.
        return rest.isEmpty() ? node.title : rest;
    }
    return node.title.isEmpty() ? node.id : node.title;
}

QList<SkillNodePtr> SkillTreeModel::searchResults() const
{
    QList<SkillNodePtr> results;
    if (m_searchQuery.isEmpty()) {
        return results;
    }
    const QString lowered = m_searchQuery.toLower();
    for (const SkillNodePtr &node : m_parsed.nodes()) {
        // The id is compared with the query as typed, the title without regard to case. Matching
        // is by substring, so "1.2" finds 11.2 as well as 1.2.
        if (!node->isPlaceholder && (node->id.contains(m_searchQuery) || node->title.toLower().contains(lowered))) {
            results.append(node);
        }
    }
    sortById(results);
    return results;
}

int SkillTreeModel::progressScore(const ProgressEntry &entry)
{
    // The hardest level passed decides, whatever the counts: one medium and five easy passes give
    // 66. The lit flag matters only when no level is passed, so a lit entry with an easy pass
    // scores 33.
    if (entry.hardPassedCount >= 1) {
        return 100;
    }
    if (entry.mediumPassedCount >= 1) {
        return 66;
    }
    if (entry.easyPassedCount >= 1) {
        return 33;
    }
    return entry.lit ? 100 : 0;
}

void SkillTreeModel::setProgress(const std::vector<ProgressEntry> &entries)
{
    QHash<QString, int> scores;
    m_litKeys.clear();
    for (const ProgressEntry &entry : entries) {
        // For repeated keys the last score wins, while a single lit entry is enough to mark the
        // key as lit.
        scores.insert(entry.kpKey, std::clamp(progressScore(entry), 0, 100));
        if (entry.lit) {
            m_litKeys.insert(entry.kpKey);
        }
    }
    struct Sums {
        qint64 leaves = 0;
        qint64 score = 0;
        qint64 litLeaves = 0;
    };
    QHash<const SkillNode *, Sums> sums;
    m_progress.clear();
    m_fullyLit.clear();
    for (const SkillNode *node : postOrder(*root())) {
        Sums own;
        if (isLeafNode(*node)) {
            own = {1, scores.value(node->id, 0), m_litKeys.contains(node->id) ? 1 : 0};
        } else {
            for (const SkillNodePtr &child : node->children) {
                // The order of the walk guarantees that a child's sums are complete by now; taking
                // them also keeps the table small.
                const Sums below = sums.take(child.get());
                own.leaves += below.leaves;
                own.score += below.score;
                own.litLeaves += below.litLeaves;
            }
        }
        sums.insert(node, own);
        // Each leaf weighs the same, however deep it lies: leaves scoring 100 and 33 give 133 /
        // 200 = 0.665. A node without leaves gets 0.0 rather than a division by zero, and for the
        // same reason is not counted as fully lit below.
        m_progress.insert(node->id, own.leaves > 0 ? static_cast<double>(own.score) / (own.leaves * 100.0) : 0.0);
        if (own.leaves > 0 && own.litLeaves == own.leaves) {
            m_fullyLit.insert(node->id);
        }
    }
}

bool SkillTreeModel::isNodeFullyLit(const SkillNode &node) const
{
    if (isLeafNode(node)) {
        return m_litKeys.contains(node.id);
    }
    return m_fullyLit.contains(node.id);
}

QList<SkillNodePtr> SkillTreeModel::collectLeafNodes(const SkillNode &node) const
{
    const SkillNodePtr self = nodeById(node.id);
    if (self && isLeafNode(*self)) {
        return {self};
    }
    QList<SkillNodePtr> leaves;
    QList<SkillNodePtr> pending;
    // The model's own node is preferred; the children of the node passed in serve only when its id
    // is unknown here.
    const QList<SkillNodePtr> &top = self ? self->children : node.children;
    for (auto child = top.crbegin(); child != top.crend(); ++child) {
        pending.append(*child);
    }
    while (!pending.isEmpty()) {
        const SkillNodePtr current = pending.takeLast();
        if (isLeafNode(*current)) {
            leaves.append(current);
        }
        for (auto child = current->children.crbegin(); child != current->children.crend(); ++child) {
            pending.append(*child);
        }
    }
    return leaves;
}

QString SkillTreeModel::viewStateJson() const
{
    // The ids are written in order of expansion, which applyViewState restores.
    Json expanded = Json::array();
    for (const QString &id : m_expanded) {
        expanded.push_back(toStd(id));
    }
    Json state = Json::object();
    state["version"] = 1;
    state["levelLimit"] = m_levelLimit;
    state["yearFilter"] = m_yearFilter ? Json(*m_yearFilter) : Json(nullptr);
    state["expanded"] = std::move(expanded);
    state["selectedId"] = m_selectedId ? Json(toStd(*m_selectedId)) : Json(nullptr);
    state["searchQuery"] = toStd(m_searchQuery);
    state["showRaw"] = m_showRaw;
    return dumpJson(state);
}

std::optional<int> SkillTreeModel::readInt(const Json &value)
{
    if (value.is_number_integer()) {
        // Unsigned values are read separately because those above the signed 64-bit range would
        // not fit the other branch.
        return value.is_number_unsigned() ? saturatedInt(static_cast<long double>(value.get<std::uint64_t>()))
                                          : saturatedInt(static_cast<long double>(value.get<std::int64_t>()));
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number)) {
            return std::nullopt;
        }
        // Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2; infinities end at the
        // limits of int.
        return saturatedInt(std::trunc(static_cast<long double>(number)));
    }
    if (value.is_string()) {
        const QString text = json::toQString(value).trimmed();
        bool ok = false;
        // Only whole numbers are accepted as text: " 12 " gives 12, while "2.5" gives nullopt.
        const qlonglong parsed = text.toLongLong(&ok);
        if (ok) {
            return saturatedInt(static_cast<long double>(parsed));
        }
    }
    return std::nullopt;
}

QStringList SkillTreeModel::readStringList(const Json &value)
{
    QStringList list;
    // Anything but an array gives an empty list, which applyViewState treats as nothing to apply,
    // leaving the current expansion in place.
    if (!value.is_array()) {
        return list;
    }
    for (const Json &element : value) {
        if (element.is_string()) {
            const QString text = json::toQString(element).trimmed();
            if (!text.isEmpty()) {
                list.append(text);
            }
        }
    }
    return list;
}

void SkillTreeModel::applyViewState(const Json &state)
{
    // Members are first copied in as far as their types allow, then checked against the tree
    // below. A missing, null or mistyped member leaves the current value as it is.
    if (state.is_object()) {
        const auto member = [&](const char *key) -> const Json * {
            const auto found = state.find(key);
            return found == state.end() ? nullptr : &*found;
        };
        if (const Json *level = member("levelLimit")) {
            if (const std::optional<int> read = readInt(*level)) {
                m_levelLimit = *read;
            }
        }
        if (const Json *year = member("yearFilter")) {
            if (const std::optional<int> read = readInt(*year)) {
                m_yearFilter = *read;
            }
        }
        if (const Json *expanded = member("expanded")) {
            const QStringList read = readStringList(*expanded);
            if (!read.isEmpty()) {
                setExpanded(read);
            }
        }
        if (const Json *selected = member("selectedId"); selected && selected->is_string()) {
            const QString id = json::toQString(*selected).trimmed();
            if (!id.isEmpty()) {
                m_selectedId = id;
            }
        }
        if (const Json *query = member("searchQuery"); query && query->is_string()) {
            m_searchQuery = json::toQString(*query);
        }
        if (const Json *raw = member("showRaw"); raw && raw->is_boolean()) {
            m_showRaw = raw->get<bool>();
        }
    }

    // These checks also run when `state` is not an object, so the kept values are brought into
    // range either way.
    m_levelLimit = std::clamp(m_levelLimit, 1, m_maxDepth);
    // In a tree whose span is too wide to list, only the end years of its ranges pass; a year
    // between them clears the filter.
    if (m_yearFilter && !std::binary_search(m_yearChoices.begin(), m_yearChoices.end(), *m_yearFilter)) {
        m_yearFilter.reset();
    }
    QStringList kept;
    for (const QString &id : m_expanded) {
        if (isValidId(id)) {
            kept.append(id);
        }
    }
    // Going through setExpanded drops repeated ids. The root is added afterwards in case the saved
    // list left it out.
    setExpanded(kept);
    addExpanded(rootId());
    if (m_selectedId && !isValidId(*m_selectedId)) {
        m_selectedId.reset();
    }
    // One rebuild at the end, once the filter and expansion are valid, covers all the changes
    // above.
    rebuildGraph();
}

} // namespace corvida
