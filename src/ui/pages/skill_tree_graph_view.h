#pragma once

// The skill tree's graph as drawn: one rounded square per shown node, laid
// out top to bottom, with lines from each parent to its children. Built
// afresh for each graph revision (its objectName is "graph_<revision>");
// progress changes only repaint it. A press on a square that is released
// on it selects the node; a press anywhere else is left to the pan view,
// which also takes over a press on a square that moves into a drag.

#include "services/course/skill_tree_model.h"
#include "ui/widgets/tree_layout.h"

#include <QHash>
#include <QRectF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

namespace corvida {

class SkillTreeGraphView : public QWidget {
    Q_OBJECT

public:
    // The colour of a node's square, asked at every paint.
    using NodeColor = std::function<QColor(const SkillNode &node)>;

    SkillTreeGraphView(const SkillTreeModel &model, NodeColor color, QWidget *parent = nullptr);

    // 30 for the root, else 35 - 5 x depth, at least 5.
    static int nodeSizeFor(const SkillNode &node);
    static int nodeSizeForDepth(int depth);

    // The square of a shown node in this widget's coordinates; empty for a
    // node that is not shown.
    QRectF nodeRect(const QString &id) const;
    QSize sizeHint() const override { return m_size; }
    QSize minimumSizeHint() const override { return m_size; }

signals:
    void nodeTapped(const QString &id);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString nodeAt(const QPointF &point) const;
    // The square of vertex `index`; empty for one the layout did not reach.
    QRectF boxAt(std::size_t index) const;
    // Files each square, and each parent's fan of lines to its children,
    // under the grid cells its bounds cover, so that a paint or a press
    // looks only at what lies near it, however large the graph.
    void buildGrid();
    // The vertex indices whose square (or, with `fans`, the indices into
    // m_fans of the fans of lines) may meet `area`, ascending.
    std::vector<int> near(const QRectF &area, bool fans) const;

    // A grid's cells as one array: the indices filed under cell c are
    // entries[starts[c]] up to entries[starts[c + 1]].
    struct Cells {
        std::vector<int> starts;
        std::vector<int> entries;
    };

    const SkillTreeModel &m_model;
    NodeColor m_color;
    QList<SkillNodePtr> m_vertices;
    // Built on the first look-up by id: drawing needs none.
    mutable QHash<QString, int> m_indexOf;
    // By vertex index, compactly: the square's left edge and level (its
    // top is the level's), and its side; 13 bytes a square where a
    // rectangle takes 32, which a large graph's passes over every square
    // feel once it no longer fits in the cache.
    TreeLayout::Placement m_places;
    std::vector<std::uint8_t> m_sides;
    // The bounds of each fan of lines from a parent to its children, by
    // parent in vertex order.
    struct Fan {
        int parent;
        QRectF bounds;
    };
    std::vector<Fan> m_fans;
    // The children of vertex v are m_children[m_childStarts[v]] up to
    // m_children[m_childStarts[v + 1]], in drawing order.
    std::vector<int> m_childStarts;
    std::vector<int> m_children;
    Cells m_nodeCells;
    Cells m_fanCells;
    double m_cellSize = 1;
    int m_columns = 1;
    int m_rows = 1;
    QSize m_size;
    QString m_pressed;
};

} // namespace corvida
