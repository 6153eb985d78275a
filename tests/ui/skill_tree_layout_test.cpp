// The tree layout on a generated outline and on the shapes where a naive
// placement goes wrong.

#include "services/course/skill_tree_model.h"
#include "ui/pages/skill_tree_graph_view.h"
#include "ui/widgets/tree_layout.h"

#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace corvida {
namespace {

// An outline of a few hundred nodes, up to five levels deep, with uneven
// branching (fixed seed).
QString generatedOutline()
{
    QRandomGenerator random(39);
    QString outline;
    QStringList frontier{QString()};
    int count = 0;
    while (!frontier.isEmpty() && count < 400) {
        const QString parent = frontier.takeFirst();
        const int depth = parent.isEmpty() ? 0 : static_cast<int>(parent.count(u'.')) + 1;
        const int children = depth == 0 ? 6 : depth >= 5 ? 0 : static_cast<int>(random.bounded(depth < 3 ? 1 : 0, 5));
        for (int index = 1; index <= children; ++index) {
            const QString id = parent.isEmpty() ? QString::number(index) : parent + u'.' + QString::number(index);
            outline += id + QStringLiteral(" Topic ") + id + u'\n';
            frontier.append(id);
            ++count;
        }
    }
    return outline;
}

TEST(TreeLayoutTest, AGeneratedOutlineHasNoOverlapsCentredParentsAndLevelsSixtyApart)
{
    SkillTreeModel tree(SkillTreeParser().parse(generatedOutline()));
    tree.setLevelLimit(tree.maxDepth());
    const SkillTreeGraph &graph = tree.graph();
    ASSERT_GT(graph.vertices.size(), 300);
    const SkillTreeGraphView view(tree, [](const SkillNode &) { return QColor(Qt::gray); });

    QList<QRectF> boxes;
    for (const SkillNodePtr &vertex : graph.vertices) {
        const QRectF box = view.nodeRect(vertex->id);
        ASSERT_FALSE(box.isEmpty()) << vertex->id.toStdString();
        EXPECT_EQ(box.width(), SkillTreeGraphView::nodeSizeFor(*vertex));
        EXPECT_GE(box.left(), 0);
        EXPECT_GE(box.top(), 0);
        for (const QRectF &other : boxes) {
            // Neighbours keep at least the separation of 30 between them.
            ASSERT_FALSE(box.adjusted(-29.5, 0, 29.5, 0).intersects(other)) << vertex->id.toStdString();
        }
        boxes.append(box);

        const QStringList children = graph.children.value(vertex->id);
        if (children.isEmpty()) {
            continue;
        }
        const QRectF first = view.nodeRect(children.first());
        const QRectF last = view.nodeRect(children.last());
        EXPECT_NEAR(box.center().x(), (first.center().x() + last.center().x()) / 2, 1e-6) << vertex->id.toStdString();
        for (const QString &child : children) {
            EXPECT_NEAR(view.nodeRect(child).top() - box.bottom(), 60, 1e-6) << child.toStdString();
        }
    }
}

TEST(TreeLayoutTest, ASmallOutlineKeepsItsExactPlaces)
{
    // Two leaves between wide subtrees (spread by thirds), a subtree under
    // a middle child, and levels of mixed square sizes: every square's place
    // to the last bit, and the widget's size.
    const QString outline = QStringLiteral("1 A\n1.1 B\n1.1.1 (c)\n1.1.2 (c)\n1.1.3 (c)\n1.1.4 (c)\n1.2 (b)\n1.3 (b)\n"
                                           "2 (a)\n3 (a)\n"
                                           "4 A\n4.1 B\n4.1.1 (c)\n4.1.2 (c)\n4.1.3 C\n4.1.3.1 (d)\n4.1.3.2 (d)\n"
                                           "4.1.4 (c)\n4.1.5 (c)\n4.2 (b)\n"
                                           "5 A\n5.1 (b)\n");
    SkillTreeModel tree(SkillTreeParser().parse(outline));
    tree.setLevelLimit(tree.maxDepth());
    const SkillTreeGraphView view(tree, [](const SkillNode &) { return QColor(Qt::gray); });
    struct Place {
        const char *id;
        double left;
        double top;
        double side;
    };
    const std::vector<Place> places = {
        {"math", 265, 0, 30},
        {"1", 125, 90, 30},
        {"1.1", 72.5, 180, 25},
        {"1.1.1", 0, 265, 20},
        {"1.1.2", 50, 265, 20},
        {"1.1.3", 100, 265, 20},
        {"1.1.4", 150, 265, 20},
        {"1.2", 127.5, 180, 25},
        {"1.3", 182.5, 180, 25},
        {"2", 190.83333333333334, 90, 30},
        {"3", 256.66666666666669, 90, 30},
        {"4", 322.5, 90, 30},
        {"4.1", 297.5, 180, 25},
        {"4.1.1", 200, 265, 20},
        {"4.1.2", 250, 265, 20},
        {"4.1.3", 300, 265, 20},
        {"4.1.3.1", 280, 345, 15},
        {"4.1.3.2", 325, 345, 15},
        {"4.1.4", 350, 265, 20},
        {"4.1.5", 400, 265, 20},
        {"4.2", 352.5, 180, 25},
        {"5", 405, 90, 30},
        {"5.1", 407.5, 180, 25},
    };
    ASSERT_EQ(tree.graph().vertices.size(), static_cast<qsizetype>(places.size()));
    for (const Place &place : places) {
        const QRectF box = view.nodeRect(QString::fromLatin1(place.id));
        // Exact: QRectF's own comparison allows for rounding.
        EXPECT_EQ(box.left(), place.left) << place.id;
        EXPECT_EQ(box.top(), place.top) << place.id;
        EXPECT_EQ(box.width(), place.side) << place.id;
        EXPECT_EQ(box.height(), place.side) << place.id;
    }
    EXPECT_EQ(view.sizeHint(), QSize(436, 361));
}

TEST(TreeLayoutTest, SmallSubtreesBetweenLargeOnesAreSpacedEvenly)
{
    // Root with a wide left subtree, two leaves, and a wide right subtree:
    // the wide ones set the distance, the leaves share the gap.
    const QSizeF box(10, 10);
    QList<TreeLayout::Node> nodes = {
        {box, {1, 2, 3, 4}},         // 0 root
        {box, {5, 6, 7, 8, 9}},      // 1 wide left
        {box, {}},                   // 2 leaf
        {box, {}},                   // 3 leaf
        {box, {10, 11, 12, 13, 14}}, // 4 wide right
    };
    for (int leaf = 5; leaf <= 14; ++leaf) {
        nodes.append({box, {}});
    }
    const QList<QRectF> placed = TreeLayout(TreeLayoutConfig{}).layout(nodes);
    const auto centre = [&](int index) { return placed[index].center().x(); };
    EXPECT_DOUBLE_EQ(placed[5].left(), 0);
    // Both groups of children packed 40 apart, also across the groups.
    EXPECT_DOUBLE_EQ(centre(10) - centre(9), 40);
    EXPECT_DOUBLE_EQ(centre(4) - centre(1), 200);
    // The two leaves split the space between 1 and 4 evenly.
    EXPECT_NEAR(centre(2) - centre(1), 200.0 / 3, 1e-9);
    EXPECT_NEAR(centre(3) - centre(2), 200.0 / 3, 1e-9);
    EXPECT_DOUBLE_EQ(centre(0), (centre(1) + centre(4)) / 2);
    EXPECT_DOUBLE_EQ(placed[1].top(), 70);
    EXPECT_DOUBLE_EQ(placed[5].top(), 140);
}

TEST(TreeLayoutTest, SquaresShrinkWithDepthDownToFive)
{
    const std::vector<std::pair<QString, int>> cases = {{"math", 30},       {"1", 30},       {"1.2", 25},
                                                        {"1.2.3.4.5", 10}, {"1.2.3.4.5.6", 5}, {"1.2.3.4.5.6.7", 5}};
    for (const auto &[id, side] : cases) {
        const SkillNode node(id, id, QString());
        EXPECT_EQ(SkillTreeGraphView::nodeSizeFor(node), side) << id.toStdString();
    }
}

TEST(TreeLayoutTest, PaintingInSmallPiecesDrawsWhatOneWholePaintDraws)
{
    // Panning repaints only the exposed part: every square and line must
    // still be drawn wherever a piece's edge falls, and squares found under
    // the pointer anywhere.
    SkillTreeModel tree(SkillTreeParser().parse(generatedOutline()));
    tree.setLevelLimit(tree.maxDepth());
    tree.selectNode(QStringLiteral("2.1"));
    SkillTreeGraphView view(tree, [](const SkillNode &node) {
        return QColor::fromHsv(static_cast<int>(qHash(node.id) % 360), 200, 200);
    });
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    ASSERT_GT(view.width(), 1000);

    QImage whole(view.size(), QImage::Format_ARGB32_Premultiplied);
    whole.fill(Qt::white);
    // Without the window's background, so that only the graph's own
    // drawing marks the white image.
    view.render(&whole, QPoint(), QRegion(), QWidget::RenderFlags());
    QImage pieces(view.size(), QImage::Format_ARGB32_Premultiplied);
    pieces.fill(Qt::white);
    // Odd sizes, so that pieces begin mid-square and mid-line.
    const QSize piece(97, 83);
    for (int top = 0; top < view.height(); top += piece.height()) {
        for (int left = 0; left < view.width(); left += piece.width()) {
            const QRect source(QPoint(left, top), piece);
            view.render(&pieces, source.topLeft(), QRegion(source), QWidget::RenderFlags());
        }
    }
    // Anti-aliasing differs by a level or two where a piece's clip cuts a
    // line; a square or line left out differs by far more.
    int worst = 0;
    for (int y = 0; y < whole.height(); ++y) {
        const auto *left = reinterpret_cast<const QRgb *>(whole.constScanLine(y));
        const auto *right = reinterpret_cast<const QRgb *>(pieces.constScanLine(y));
        for (int x = 0; x < whole.width(); ++x) {
            worst = std::max({worst, std::abs(qRed(left[x]) - qRed(right[x])),
                              std::abs(qGreen(left[x]) - qGreen(right[x])), std::abs(qBlue(left[x]) - qBlue(right[x]))});
        }
    }
    EXPECT_LE(worst, 8);
    // And nothing was left out of both: each square's middle and each line's
    // middle (in the gap between levels) is drawn.
    const auto drawn = [&pieces](QPointF at) { return pieces.pixel(at.toPoint()) != QColor(Qt::white).rgb(); };
    for (const SkillNodePtr &vertex : tree.graph().vertices) {
        const QRectF box = view.nodeRect(vertex->id);
        EXPECT_TRUE(drawn(box.center())) << vertex->id.toStdString();
        for (const QString &child : tree.graph().children.value(vertex->id)) {
            const QRectF to = view.nodeRect(child);
            const QPointF middle((box.center().x() + to.center().x()) / 2, (box.bottom() + to.top()) / 2);
            EXPECT_TRUE(drawn(middle)) << vertex->id.toStdString() << " to " << child.toStdString();
        }
    }

    for (const SkillNodePtr &vertex : tree.graph().vertices) {
        const QRectF box = view.nodeRect(vertex->id);
        QMouseEvent press(QEvent::MouseButtonPress, box.center(), view.mapToGlobal(box.center()), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, box.center(), view.mapToGlobal(box.center()),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QString tapped;
        const QMetaObject::Connection connection =
            QObject::connect(&view, &SkillTreeGraphView::nodeTapped, [&tapped](const QString &id) { tapped = id; });
        QCoreApplication::sendEvent(&view, &press);
        QCoreApplication::sendEvent(&view, &release);
        QObject::disconnect(connection);
        ASSERT_EQ(tapped, vertex->id);
    }
}

} // namespace
} // namespace corvida

