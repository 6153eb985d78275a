#pragma once

// A tidy top-to-bottom drawing of a tree (Buchheim, Jünger and Leipert's
// linear-time form of Walker's algorithm): each parent centred over its
// children, subtrees packed as close as the separations allow, every level
// one band below the one above.

#include <QList>
#include <QRectF>
#include <QSizeF>

#include <span>
#include <vector>

namespace corvida {

struct TreeLayoutConfig {
    // Horizontal gap between neighbours with the same parent, and between
    // neighbours of different parents.
    double siblingSeparation = 30;
    double subtreeSeparation = 30;
    // Vertical gap between the lowest box of a level and the next level.
    double levelSeparation = 60;
};

class TreeLayout {
public:
    struct Node {
        QSizeF size;
        // Indexes into the node list, in drawing order from left to right.
        QList<int> children;
    };

    explicit TreeLayout(TreeLayoutConfig config = {}) : m_config(config) {}

    // The box of every node, index for index, for the tree whose root is
    // nodes[0]: each level's boxes share their top, and the drawing starts
    // at (0, 0). Nodes not reachable from the root get an empty box at
    // (0, 0). Works without recursion, so any depth is fine.
    QList<QRectF> layout(const QList<Node> &nodes) const;
    // The same for a tree held in flat arrays, index for index: node i has
    // size sizes[i] and the children children[childStarts[i]] up to
    // children[childStarts[i + 1]] (childStarts has one more entry than
    // sizes). A large tree so costs no list per node.
    QList<QRectF> layout(const std::vector<QSizeF> &sizes, const std::vector<int> &childStarts,
                         const std::vector<int> &children) const;

    // The same places held compactly, for a large tree whose user keeps
    // them: node i's box has its left edge at lefts[i] and its top at
    // levelTops[levels[i]], with the node's size; levels[i] is -1 for a node
    // the root does not reach (every node's, when the input is no tree).
    struct Placement {
        std::vector<double> lefts;
        std::vector<int> levels;
        std::vector<double> levelTops;
    };
    void place(const std::vector<QSizeF> &sizes, const std::vector<int> &childStarts, const std::vector<int> &children,
               Placement &placement) const;

    const TreeLayoutConfig &config() const { return m_config; }

private:
    TreeLayoutConfig m_config;
};

} // namespace corvida
