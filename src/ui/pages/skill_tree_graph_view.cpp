#include "ui/pages/skill_tree_graph_view.h"

#include "ui/shell/theme.h"
#include "ui/widgets/tree_layout.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace corvida {

namespace {

constexpr double kCornerRadius = 6;
constexpr double kBorderWidth = 2;

} // namespace

SkillTreeGraphView::SkillTreeGraphView(const SkillTreeModel &model, NodeColor color, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_color(std::move(color))
    , m_vertices(model.graph().vertices)
    , m_children(model.graph().children)
{
    setObjectName(QStringLiteral("graph_%1").arg(model.graphRevision()));
    QHash<QString, int> indexOf;
    for (int index = 0; index < m_vertices.size(); ++index) {
        indexOf.insert(m_vertices[index]->id, index);
    }
    QList<TreeLayout::Node> nodes;
    nodes.reserve(m_vertices.size());
    for (const SkillNodePtr &vertex : m_vertices) {
        const int side = nodeSizeFor(*vertex);
        TreeLayout::Node node{QSizeF(side, side), {}};
        for (const QString &child : m_children.value(vertex->id)) {
            node.children.append(indexOf.value(child));
        }
        nodes.append(node);
    }
    const QList<QRectF> boxes = TreeLayout(TreeLayoutConfig{}).layout(nodes);
    QRectF bounds;
    for (int index = 0; index < m_vertices.size(); ++index) {
        m_rects.insert(m_vertices[index]->id, boxes[index]);
        bounds = bounds.united(boxes[index]);
    }
    m_size = QSize(static_cast<int>(std::ceil(bounds.right())) + 1, static_cast<int>(std::ceil(bounds.bottom())) + 1);
    setFixedSize(m_size);
}

int SkillTreeGraphView::nodeSizeFor(const SkillNode &node)
{
    const int depth = SkillTreeModel::nodeDepth(node);
    if (depth == 0) {
        return 30;
    }
    // Saturating: a node deep enough to overflow still gets the smallest side.
    return depth >= 6 ? 5 : 35 - 5 * depth;
}

QString SkillTreeGraphView::nodeAt(const QPointF &point) const
{
    for (auto vertex = m_vertices.crbegin(); vertex != m_vertices.crend(); ++vertex) {
        if (m_rects.value((*vertex)->id).contains(point)) {
            return (*vertex)->id;
        }
    }
    return {};
}

void SkillTreeGraphView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen edgePen(palette().color(QPalette::Mid));
    edgePen.setWidthF(1.2);
    painter.setPen(edgePen);
    for (const SkillNodePtr &vertex : m_vertices) {
        const QRectF from = m_rects.value(vertex->id);
        for (const QString &child : m_children.value(vertex->id)) {
            const QRectF to = m_rects.value(child);
            painter.drawLine(QPointF(from.center().x(), from.bottom()), QPointF(to.center().x(), to.top()));
        }
    }
    const std::optional<QString> &selected = m_model.selectedId();
    for (const SkillNodePtr &vertex : m_vertices) {
        const QRectF box = m_rects.value(vertex->id);
        const QRectF inner = box.adjusted(kBorderWidth / 2, kBorderWidth / 2, -kBorderWidth / 2, -kBorderWidth / 2);
        painter.setBrush(m_color(*vertex));
        if (selected && *selected == vertex->id) {
            QPen border(themeColors().selected);
            border.setWidthF(kBorderWidth);
            painter.setPen(border);
        } else {
            painter.setPen(Qt::NoPen);
        }
        painter.drawRoundedRect(inner, kCornerRadius, kCornerRadius);
    }
}

void SkillTreeGraphView::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton ? nodeAt(event->position()) : QString();
    if (m_pressed.isEmpty()) {
        event->ignore(); // the pan view drags from here
        return;
    }
    event->accept();
}

void SkillTreeGraphView::mouseReleaseEvent(QMouseEvent *event)
{
    const QString pressed = std::exchange(m_pressed, QString());
    if (pressed.isEmpty() || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    event->accept();
    if (nodeAt(event->position()) == pressed) {
        emit nodeTapped(pressed);
    }
}

} // namespace corvida
