#include "ui/pages/skill_tree_graph_view.h"

#include "ui/shell/theme.h"
#include "ui/widgets/tree_layout.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace corvida {

namespace {

constexpr double kCornerRadius = 6;
constexpr double kBorderWidth = 2;
// A cell holds a few dozen squares at most; a viewport spans a handful.
constexpr double kMinCellSize = 256;

// The line from a parent's bottom middle to a child's top middle.
QLineF edgeLine(const QRectF &from, const QRectF &to)
{
    return {QPointF(from.center().x(), from.bottom()), QPointF(to.center().x(), to.top())};
}

// The line's bounds, a pixel wider each way. The normalising is written out
// here (and the union below) because they run for every node and line, and
// QRectF's own are calls into the library; the arithmetic is the same.
QRectF lineBounds(const QLineF &line)
{
    double x = line.x1();
    double width = line.x2() - line.x1();
    if (width < 0) {
        x += width;
        width = -width;
    }
    double y = line.y1();
    double height = line.y2() - line.y1();
    if (height < 0) {
        y += height;
        height = -height;
    }
    return QRectF(x, y, width, height).adjusted(-1, -1, 1, 1);
}

// `into` |= `other`, for rectangles of no negative size.
void unite(QRectF &into, const QRectF &other)
{
    if (other.isNull()) {
        return;
    }
    if (into.isNull()) {
        into = other;
        return;
    }
    const double left = qMin(into.x(), other.x());
    const double right = qMax(into.x() + into.width(), other.x() + other.width());
    const double top = qMin(into.y(), other.y());
    const double bottom = qMax(into.y() + into.height(), other.y() + other.height());
    into = QRectF(left, top, right - left, bottom - top);
}

} // namespace

SkillTreeGraphView::SkillTreeGraphView(const SkillTreeModel &model, NodeColor color, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_color(std::move(color))
    , m_vertices(model.graph().vertices)
{
    setObjectName(QStringLiteral("graph_%1").arg(model.graphRevision()));
    // Children from the graph's parent indices, in two passes over flat
    // arrays: at tens of thousands of nodes a look-up by id per node, each a
    // miss in a large hash table, cost more than the layout itself.
    // The squares' sizes from the graph's depths too: reading each node's
    // id here would touch memory scattered over the heap for every node.
    const QList<int> &parents = model.graph().parents;
    const QList<int> &depths = model.graph().depths;
    const auto count = static_cast<std::size_t>(m_vertices.size());
    // Working arrays this thread keeps from its last graph, so that a large
    // graph does not fault in fresh pages for them each time.
    static thread_local std::vector<QSizeF> sizes;
    static thread_local std::vector<int> next;
    sizes.clear();
    sizes.reserve(count);
    m_sides.resize(count);
    m_childStarts.assign(count + 1, 0);
    for (std::size_t index = 0; index < count; ++index) {
        const int side = nodeSizeForDepth(depths[static_cast<qsizetype>(index)]);
        sizes.emplace_back(side, side);
        m_sides[index] = static_cast<std::uint8_t>(side);
        const int parent = index < static_cast<std::size_t>(parents.size()) ? parents[static_cast<qsizetype>(index)] : -1;
        if (parent >= 0) {
            ++m_childStarts[static_cast<std::size_t>(parent) + 1];
        }
    }
    for (std::size_t index = 1; index <= count; ++index) {
        m_childStarts[index] += m_childStarts[index - 1];
    }
    // Vertices come in drawing order, so each parent's children are filed
    // in their order.
    m_children.resize(static_cast<std::size_t>(m_childStarts.back()));
    next.assign(m_childStarts.cbegin(), m_childStarts.cend() - 1);
    for (std::size_t index = 0; index < count; ++index) {
        const int parent = index < static_cast<std::size_t>(parents.size()) ? parents[static_cast<qsizetype>(index)] : -1;
        if (parent >= 0) {
            m_children[static_cast<std::size_t>(next[static_cast<std::size_t>(parent)]++)] = static_cast<int>(index);
        }
    }
    TreeLayout(TreeLayoutConfig{}).place(sizes, m_childStarts, m_children, m_places);
    QRectF bounds;
    for (std::size_t index = 0; index < count; ++index) {
        unite(bounds, boxAt(index));
    }
    m_size = QSize(static_cast<int>(std::ceil(bounds.right())) + 1, static_cast<int>(std::ceil(bounds.bottom())) + 1);
    setFixedSize(m_size);
    buildGrid();
}

QRectF SkillTreeGraphView::nodeRect(const QString &id) const
{
    if (!m_vertices.isEmpty() && m_vertices.first()->id == id) {
        return boxAt(0); // the root, which the page centres on
    }
    if (m_indexOf.isEmpty()) {
        m_indexOf.reserve(m_vertices.size());
        for (int index = 0; index < m_vertices.size(); ++index) {
            m_indexOf.insert(m_vertices[index]->id, index);
        }
    }
    const auto found = m_indexOf.constFind(id);
    return found == m_indexOf.cend() ? QRectF() : boxAt(static_cast<std::size_t>(*found));
}

QRectF SkillTreeGraphView::boxAt(std::size_t index) const
{
    const int level = m_places.levels[index];
    if (level < 0) {
        return {};
    }
    const double side = m_sides[index];
    return {m_places.lefts[index], m_places.levelTops[static_cast<std::size_t>(level)], side, side};
}

void SkillTreeGraphView::buildGrid()
{
    // Cells grow with a sparse graph's area, so that the grid never has
    // many more cells than the graph has nodes.
    const double area = double(m_size.width()) * double(m_size.height());
    const std::size_t count = m_sides.size();
    m_cellSize = std::max(kMinCellSize, std::sqrt(area / std::max<double>(1, double(count))));
    m_columns = static_cast<int>(m_size.width() / m_cellSize) + 1;
    m_rows = static_cast<int>(m_size.height() / m_cellSize) + 1;
    // Fans only for the vertices with children, most vertices being leaves.
    std::size_t parents = 0;
    for (std::size_t index = 0; index < count; ++index) {
        parents += m_childStarts[index] != m_childStarts[index + 1] ? 1 : 0;
    }
    m_fans.clear();
    m_fans.reserve(parents);
    for (std::size_t index = 0; index < count; ++index) {
        if (m_childStarts[index] == m_childStarts[index + 1]) {
            continue;
        }
        const QRectF from = boxAt(index);
        Fan fan{static_cast<int>(index), QRectF()};
        for (int at = m_childStarts[index]; at < m_childStarts[index + 1]; ++at) {
            const auto child = static_cast<std::size_t>(m_children[static_cast<std::size_t>(at)]);
            unite(fan.bounds, lineBounds(edgeLine(from, boxAt(child))));
        }
        m_fans.push_back(fan);
    }
    // Two passes: count what each cell holds, then place it.
    const auto fill = [this](Cells &cells, std::size_t size, const auto &boundsAt) {
        const auto cellCount = static_cast<std::size_t>(m_columns) * static_cast<std::size_t>(m_rows);
        cells.starts.assign(cellCount + 1, 0);
        const auto visit = [this, size, &boundsAt](auto &&onCell) {
            for (std::size_t index = 0; index < size; ++index) {
                const QRectF box = boundsAt(index);
                if (box.isNull()) {
                    continue;
                }
                const auto clampedCell = [this](double at, int count) {
                    return std::clamp(static_cast<int>(std::floor(at / m_cellSize)), 0, count - 1);
                };
                const int bottom = clampedCell(box.bottom(), m_rows);
                const int right = clampedCell(box.right(), m_columns);
                for (int row = clampedCell(box.top(), m_rows); row <= bottom; ++row) {
                    for (int column = clampedCell(box.left(), m_columns); column <= right; ++column) {
                        onCell(static_cast<std::size_t>(row) * static_cast<std::size_t>(m_columns) +
                                   static_cast<std::size_t>(column),
                               static_cast<int>(index));
                    }
                }
            }
        };
        visit([&cells](std::size_t cell, int) { ++cells.starts[cell + 1]; });
        for (std::size_t cell = 1; cell < cells.starts.size(); ++cell) {
            cells.starts[cell] += cells.starts[cell - 1];
        }
        cells.entries.resize(static_cast<std::size_t>(cells.starts.back()));
        std::vector<int> next(cells.starts.cbegin(), cells.starts.cend() - 1);
        visit([&cells, &next](std::size_t cell, int index) {
            cells.entries[static_cast<std::size_t>(next[cell]++)] = index;
        });
    };
    fill(m_nodeCells, count, [this](std::size_t index) { return boxAt(index); });
    fill(m_fanCells, m_fans.size(), [this](std::size_t index) { return m_fans[index].bounds; });
}

std::vector<int> SkillTreeGraphView::near(const QRectF &area, bool fans) const
{
    const Cells &cells = fans ? m_fanCells : m_nodeCells;
    std::vector<int> found;
    const auto cellOf = [this](double at, int count) {
        return std::clamp(static_cast<int>(std::floor(at / m_cellSize)), 0, count - 1);
    };
    const int bottom = cellOf(area.bottom(), m_rows);
    const int right = cellOf(area.right(), m_columns);
    for (int row = cellOf(area.top(), m_rows); row <= bottom; ++row) {
        for (int column = cellOf(area.left(), m_columns); column <= right; ++column) {
            const auto cell = static_cast<std::size_t>(row) * static_cast<std::size_t>(m_columns) +
                              static_cast<std::size_t>(column);
            found.insert(found.end(), cells.entries.cbegin() + cells.starts[cell],
                         cells.entries.cbegin() + cells.starts[cell + 1]);
        }
    }
    // What spans several cells is filed under each of them.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

int SkillTreeGraphView::nodeSizeFor(const SkillNode &node)
{
    return nodeSizeForDepth(SkillTreeModel::nodeDepth(node));
}

int SkillTreeGraphView::nodeSizeForDepth(int depth)
{
    if (depth == 0) {
        return 30;
    }
    // Saturating: a node deep enough to overflow still gets the smallest side.
    return depth >= 6 ? 5 : 35 - 5 * depth;
}

QString SkillTreeGraphView::nodeAt(const QPointF &point) const
{
    // The last drawn square wins where squares overlap.
    const std::vector<int> candidates = near(QRectF(point, QSizeF(0, 0)), false);
    for (auto index = candidates.crbegin(); index != candidates.crend(); ++index) {
        if (boxAt(static_cast<std::size_t>(*index)).contains(point)) {
            return m_vertices[*index]->id;
        }
    }
    return {};
}

void SkillTreeGraphView::paintEvent(QPaintEvent *event)
{
    // Only what meets the exposed area is drawn: panning a large graph
    // repaints a viewport's worth, not the whole graph.
    const QRectF exposed = QRectF(event->rect()).adjusted(-kBorderWidth, -kBorderWidth, kBorderWidth, kBorderWidth);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen edgePen(palette().color(QPalette::Mid));
    edgePen.setWidthF(1.2);
    painter.setPen(edgePen);
    for (const int fan : near(exposed, true)) {
        const Fan &drawn = m_fans[static_cast<std::size_t>(fan)];
        if (!drawn.bounds.intersects(exposed)) {
            continue;
        }
        const auto from = static_cast<std::size_t>(drawn.parent);
        const QRectF parentBox = boxAt(from);
        for (int at = m_childStarts[from]; at < m_childStarts[from + 1]; ++at) {
            const auto child = static_cast<std::size_t>(m_children[static_cast<std::size_t>(at)]);
            const QLineF line = edgeLine(parentBox, boxAt(child));
            if (lineBounds(line).intersects(exposed)) {
                painter.drawLine(line);
            }
        }
    }
    const std::optional<QString> &selected = m_model.selectedId();
    for (const int index : near(exposed, false)) {
        const QRectF box = boxAt(static_cast<std::size_t>(index));
        if (!box.intersects(exposed)) {
            continue;
        }
        const SkillNodePtr &vertex = m_vertices[index];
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
