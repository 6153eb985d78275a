#pragma once

// The skill tree's graph as drawn: one rounded square per shown node, laid
// out top to bottom, with lines from each parent to its children. Built
// afresh for each graph revision (its objectName is "graph_<revision>");
// progress changes only repaint it. A press on a square that is released
// on it selects the node; a press anywhere else is left to the pan view,
// which also takes over a press on a square that moves into a drag.

#include "services/course/skill_tree_model.h"

#include <QHash>
#include <QRectF>
#include <QWidget>

#include <functional>

namespace corvida {

class SkillTreeGraphView : public QWidget {
    Q_OBJECT

public:
    // The colour of a node's square, asked at every paint.
    using NodeColor = std::function<QColor(const SkillNode &node)>;

    SkillTreeGraphView(const SkillTreeModel &model, NodeColor color, QWidget *parent = nullptr);

    // 30 for the root, else 35 - 5 x depth, at least 5.
    static int nodeSizeFor(const SkillNode &node);

    // The square of a shown node in this widget's coordinates; empty for a
    // node that is not shown.
    QRectF nodeRect(const QString &id) const { return m_rects.value(id); }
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

    const SkillTreeModel &m_model;
    NodeColor m_color;
    QList<SkillNodePtr> m_vertices;
    QHash<QString, QStringList> m_children;
    QHash<QString, QRectF> m_rects;
    QSize m_size;
    QString m_pressed;
};

} // namespace corvida
