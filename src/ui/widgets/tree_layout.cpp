#include "ui/widgets/tree_layout.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace corvida {

namespace {

constexpr int kNone = -1;

// The working values of one node (the paper's names), packed: at tens of
// thousands of nodes they outgrow the cache, so every byte here is read
// again in each walk. The depth and the final x go straight to the
// placement instead.
struct Walk {
    double prelim = 0;
    double mod = 0;
    double change = 0;
    double shift = 0;
    int parent = kNone;
    int number = 0; // position among its siblings, from 1
    int thread = kNone;
    int ancestor = kNone;
};

class Walker {
public:
    Walker(const std::vector<QSizeF> &sizes, const std::vector<int> &childStarts, const std::vector<int> &children,
           const TreeLayoutConfig &config)
        : m_sizes(sizes)
        , m_childStarts(childStarts)
        , m_children(children)
        , m_config(config)
        , m_walk(scratch())
    {
        // The working values live in memory this thread keeps from its last
        // layout: at tens of thousands of nodes, faulting in fresh pages for
        // them cost more per node than the walks themselves.
        m_walk.assign(sizes.size(), Walk{});
        for (std::size_t index = 0; index < m_walk.size(); ++index) {
            m_walk[index].ancestor = static_cast<int>(index);
        }
    }

    static std::vector<Walk> &scratch()
    {
        static thread_local std::vector<Walk> walk;
        return walk;
    }

    int count() const { return static_cast<int>(m_walk.size()); }
    Walk &at(int index) { return m_walk[static_cast<std::size_t>(index)]; }
    std::span<const int> children(int index) const
    {
        const auto from = static_cast<std::size_t>(m_childStarts[static_cast<std::size_t>(index)]);
        const auto to = static_cast<std::size_t>(m_childStarts[static_cast<std::size_t>(index) + 1]);
        return std::span<const int>(m_children).subspan(from, to - from);
    }
    double width(int index) const { return m_sizes[static_cast<std::size_t>(index)].width(); }
    bool isLeaf(int index) const { return children(index).empty(); }

    int leftSibling(int index)
    {
        const Walk &walk = at(index);
        return walk.parent == kNone || walk.number <= 1
            ? kNone
            : children(walk.parent)[static_cast<std::size_t>(walk.number - 2)];
    }
    int leftmostSibling(int index)
    {
        const Walk &walk = at(index);
        return walk.parent == kNone ? index : children(walk.parent).front();
    }
    int nextLeft(int index) { return isLeaf(index) ? at(index).thread : children(index).front(); }
    int nextRight(int index) { return isLeaf(index) ? at(index).thread : children(index).back(); }

    // Distance between the centres of two neighbours of one level.
    double distance(int left, int right)
    {
        const double gap = at(left).parent == at(right).parent ? m_config.siblingSeparation : m_config.subtreeSeparation;
        return (width(left) + width(right)) / 2 + gap;
    }

    // Numbers and parents from the root; false when a node would be
    // reached twice (not a tree).
    bool index()
    {
        std::vector<bool> seen(m_walk.size(), false);
        std::vector<int> pending{0};
        seen[0] = true;
        while (!pending.empty()) {
            const int current = pending.back();
            pending.pop_back();
            int number = 0;
            for (const int child : children(current)) {
                if (child < 0 || child >= count() || seen[static_cast<std::size_t>(child)]) {
                    return false;
                }
                seen[static_cast<std::size_t>(child)] = true;
                Walk &walk = at(child);
                walk.parent = current;
                walk.number = ++number;
                pending.push_back(child);
            }
        }
        return true;
    }

    // The first walk, with an explicit stack standing in for the recursion:
    // a child is apportioned as soon as its own walk is done, before its
    // right sibling's starts, exactly as in the recursive form.
    void firstWalk()
    {
        struct Frame {
            int node;
            int nextChild;
            int defaultAncestor;
        };
        std::vector<Frame> stack{{0, 0, kNone}};
        while (!stack.empty()) {
            Frame &frame = stack.back();
            const std::span<const int> kids = children(frame.node);
            if (frame.nextChild < static_cast<int>(kids.size())) {
                if (frame.nextChild == 0) {
                    frame.defaultAncestor = kids.front();
                }
                const int child = kids[static_cast<std::size_t>(frame.nextChild++)];
                stack.push_back({child, 0, kNone});
                continue;
            }
            const int node = frame.node;
            finishNode(node);
            stack.pop_back();
            if (!stack.empty()) {
                Frame &parent = stack.back();
                parent.defaultAncestor = apportion(node, parent.defaultAncestor);
            }
        }
    }

    void finishNode(int node)
    {
        const int left = leftSibling(node);
        if (isLeaf(node)) {
            at(node).prelim = left == kNone ? 0 : at(left).prelim + distance(left, node);
            return;
        }
        executeShifts(node);
        const double midpoint = (at(children(node).front()).prelim + at(children(node).back()).prelim) / 2;
        if (left == kNone) {
            at(node).prelim = midpoint;
        } else {
            at(node).prelim = at(left).prelim + distance(left, node);
            at(node).mod = at(node).prelim - midpoint;
        }
    }

    int apportion(int node, int defaultAncestor)
    {
        const int left = leftSibling(node);
        if (left == kNone) {
            return defaultAncestor;
        }
        int insideRight = node;
        int outsideRight = node;
        int insideLeft = left;
        int outsideLeft = leftmostSibling(node);
        double sumInsideRight = at(insideRight).mod;
        double sumOutsideRight = at(outsideRight).mod;
        double sumInsideLeft = at(insideLeft).mod;
        double sumOutsideLeft = at(outsideLeft).mod;
        while (nextRight(insideLeft) != kNone && nextLeft(insideRight) != kNone) {
            insideLeft = nextRight(insideLeft);
            insideRight = nextLeft(insideRight);
            outsideLeft = nextLeft(outsideLeft);
            outsideRight = nextRight(outsideRight);
            at(outsideRight).ancestor = node;
            const double shift = (at(insideLeft).prelim + sumInsideLeft) - (at(insideRight).prelim + sumInsideRight) +
                                 distance(insideLeft, insideRight);
            if (shift > 0) {
                moveSubtree(ancestorOf(insideLeft, node, defaultAncestor), node, shift);
                sumInsideRight += shift;
                sumOutsideRight += shift;
            }
            sumInsideLeft += at(insideLeft).mod;
            sumInsideRight += at(insideRight).mod;
            sumOutsideLeft += at(outsideLeft).mod;
            sumOutsideRight += at(outsideRight).mod;
        }
        if (nextRight(insideLeft) != kNone && nextRight(outsideRight) == kNone) {
            at(outsideRight).thread = nextRight(insideLeft);
            at(outsideRight).mod += sumInsideLeft - sumOutsideRight;
        }
        if (nextLeft(insideRight) != kNone && nextLeft(outsideLeft) == kNone) {
            at(outsideLeft).thread = nextLeft(insideRight);
            at(outsideLeft).mod += sumInsideRight - sumOutsideLeft;
            defaultAncestor = node;
        }
        return defaultAncestor;
    }

    int ancestorOf(int insideLeft, int node, int defaultAncestor)
    {
        const int candidate = at(insideLeft).ancestor;
        return at(candidate).parent == at(node).parent ? candidate : defaultAncestor;
    }

    void moveSubtree(int from, int to, double shift)
    {
        const double subtrees = at(to).number - at(from).number;
        at(to).change -= shift / subtrees;
        at(to).shift += shift;
        at(from).change += shift / subtrees;
        at(to).prelim += shift;
        at(to).mod += shift;
    }

    void executeShifts(int node)
    {
        double shift = 0;
        double change = 0;
        const std::span<const int> kids = children(node);
        for (auto child = kids.rbegin(); child != kids.rend(); ++child) {
            Walk &walk = at(*child);
            walk.prelim += shift;
            walk.mod += shift;
            change += walk.change;
            shift += walk.shift + change;
        }
    }

    // Each reached node's x (its centre) into lefts and its depth into
    // levels; the other nodes' levels are -1.
    void secondWalk(TreeLayout::Placement &placement)
    {
        placement.lefts.assign(m_walk.size(), 0);
        placement.levels.assign(m_walk.size(), -1);
        struct Pending {
            int node;
            int depth;
            double modSum;
        };
        std::vector<Pending> pending{{0, 0, 0.0}};
        while (!pending.empty()) {
            const Pending current = pending.back();
            pending.pop_back();
            const auto node = static_cast<std::size_t>(current.node);
            placement.lefts[node] = at(current.node).prelim + current.modSum;
            placement.levels[node] = current.depth;
            for (const int child : children(current.node)) {
                pending.push_back({child, current.depth + 1, current.modSum + at(current.node).mod});
            }
        }
    }

    // Turns the centres secondWalk left into left edges, the drawing
    // starting at 0, and sets the level tops.
    void place(TreeLayout::Placement &placement)
    {
        // Level tops from the tallest box of each level.
        std::vector<double> levelHeight;
        double left = std::numeric_limits<double>::max();
        for (std::size_t index = 0; index < m_walk.size(); ++index) {
            if (placement.levels[index] < 0) {
                continue;
            }
            const auto depth = static_cast<std::size_t>(placement.levels[index]);
            if (levelHeight.size() <= depth) {
                levelHeight.resize(depth + 1, 0);
            }
            const QSizeF size = m_sizes[index];
            levelHeight[depth] = std::max(levelHeight[depth], size.height());
            left = std::min(left, placement.lefts[index] - size.width() / 2);
        }
        placement.levelTops.assign(levelHeight.size(), 0);
        for (std::size_t depth = 1; depth < levelHeight.size(); ++depth) {
            placement.levelTops[depth] =
                placement.levelTops[depth - 1] + levelHeight[depth - 1] + m_config.levelSeparation;
        }
        for (std::size_t index = 0; index < m_walk.size(); ++index) {
            if (placement.levels[index] >= 0) {
                placement.lefts[index] = placement.lefts[index] - m_sizes[index].width() / 2 - left;
            }
        }
    }

private:
    const std::vector<QSizeF> &m_sizes;
    const std::vector<int> &m_childStarts;
    const std::vector<int> &m_children;
    const TreeLayoutConfig &m_config;
    std::vector<Walk> &m_walk;
};

} // namespace

QList<QRectF> TreeLayout::layout(const QList<Node> &nodes) const
{
    std::vector<QSizeF> sizes;
    std::vector<int> childStarts{0};
    std::vector<int> children;
    sizes.reserve(static_cast<std::size_t>(nodes.size()));
    childStarts.reserve(static_cast<std::size_t>(nodes.size()) + 1);
    for (const Node &node : nodes) {
        sizes.push_back(node.size);
        children.insert(children.end(), node.children.cbegin(), node.children.cend());
        childStarts.push_back(static_cast<int>(children.size()));
    }
    return layout(sizes, childStarts, children);
}

QList<QRectF> TreeLayout::layout(const std::vector<QSizeF> &sizes, const std::vector<int> &childStarts,
                                 const std::vector<int> &children) const
{
    Placement placement;
    place(sizes, childStarts, children, placement);
    QList<QRectF> result(static_cast<qsizetype>(sizes.size()));
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        const int level = placement.levels[index];
        if (level >= 0) {
            result[static_cast<qsizetype>(index)] = QRectF(
                QPointF(placement.lefts[index], placement.levelTops[static_cast<std::size_t>(level)]), sizes[index]);
        }
    }
    return result;
}

void TreeLayout::place(const std::vector<QSizeF> &sizes, const std::vector<int> &childStarts,
                       const std::vector<int> &children, Placement &placement) const
{
    placement.levelTops.clear();
    if (sizes.empty()) {
        placement.lefts.clear();
        placement.levels.clear();
        return;
    }
    Walker walker(sizes, childStarts, children, m_config);
    if (!walker.index()) {
        placement.lefts.assign(sizes.size(), 0);
        placement.levels.assign(sizes.size(), -1);
        return;
    }
    walker.firstWalk();
    walker.secondWalk(placement);
    walker.place(placement);
}

} // namespace corvida
