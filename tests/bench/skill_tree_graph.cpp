// The skill tree's graph at 2,000 and at 20,000 shown nodes. A repaint of
// the visible part while panning must not depend on how many nodes lie
// outside it (at most 1.3 times the small tree's), and laying out the graph
// must cost about the same per node at either size (at most 1.3 times).
// The sizes are timed back to back, and each goal is judged by the median
// of those pairs' own ratios, so that load on a shared machine bears on both
// sides of a ratio alike.

#include "services/course/skill_tree_model.h"
#include "support/test_env.h"
#include "ui/pages/skill_tree_graph_view.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace corvida;

namespace {

constexpr double kPaintGoal = 1.3;
constexpr double kLayoutGoal = 1.3;
constexpr int kRounds = 7;
constexpr int kPaintsPerRound = 40;
constexpr int kLayoutSamplesPerRound = 5;
std::string g_summary;

// An outline of `count` nodes, up to six levels deep, with uneven branching
// (fixed seed), as a large course's knowledge points are.
QString outlineOf(int count)
{
    QRandomGenerator random(7);
    QString outline;
    QStringList frontier{QString()};
    int made = 0;
    while (!frontier.isEmpty() && made < count) {
        const QString parent = frontier.takeFirst();
        const int depth = parent.isEmpty() ? 0 : static_cast<int>(parent.count(u'.')) + 1;
        const int children = depth == 0 ? 12 : depth >= 6 ? 0 : static_cast<int>(random.bounded(2, 8));
        for (int index = 1; index <= children && made < count; ++index) {
            const QString id = parent.isEmpty() ? QString::number(index) : parent + u'.' + QString::number(index);
            outline += id + QStringLiteral(" Topic ") + id + u'\n';
            frontier.append(id);
            ++made;
        }
    }
    return outline;
}

struct Graph {
    explicit Graph(int count) : model(SkillTreeParser().parse(outlineOf(count)))
    {
        model.setLevelLimit(model.maxDepth());
    }
    SkillTreeModel model;
};

SkillTreeGraphView::NodeColor grey()
{
    return [](const SkillNode &) { return QColor(Qt::gray); };
}

// Microseconds per shown node to lay out the graph, over `repeats` layouts
// (the small graph is laid out as often as it takes to match the large one's
// node count, so that both samples last about as long).
double layoutCostPerNode(const Graph &graph, int repeats)
{
    QElapsedTimer timer;
    timer.start();
    for (int repeat = 0; repeat < repeats; ++repeat) {
        const SkillTreeGraphView view(graph.model, grey());
    }
    return double(timer.nsecsElapsed()) / 1000.0 / double(repeats * graph.model.graph().vertices.size());
}

// A viewport of 1000 x 700 over the graph, as on the skill tree page.
class PannedGraph {
public:
    explicit PannedGraph(const Graph &graph)
    {
        m_area.resize(1000, 700);
        m_area.setWidget(new SkillTreeGraphView(graph.model, grey()));
        m_area.show();
        QCoreApplication::processEvents();
    }

    // Microseconds for one repaint of the viewport after a step of panning.
    double panAndPaint(int step)
    {
        QScrollBar *horizontal = m_area.horizontalScrollBar();
        QScrollBar *vertical = m_area.verticalScrollBar();
        horizontal->setValue(horizontal->maximum() / 2 + (step % 5) * 37);
        vertical->setValue(vertical->maximum() / 2 + (step % 3) * 23);
        QElapsedTimer timer;
        timer.start();
        m_area.viewport()->repaint();
        return double(timer.nsecsElapsed()) / 1000.0;
    }

private:
    QScrollArea m_area;
};

} // namespace

TEST(SkillTreeGraphBenchmark, PanningPaintsOnlyWhatIsSeenAndLayoutIsLinear)
{
    const Graph small(2000);
    const Graph large(20000);
    ASSERT_GE(small.model.graph().vertices.size(), 1900);
    ASSERT_GE(large.model.graph().vertices.size(), 19000);

    std::vector<double> smallLayout;
    std::vector<double> largeLayout;
    std::vector<double> smallPaint;
    std::vector<double> largePaint;
    std::vector<double> layoutRatios;
    std::vector<double> paintRatios;
    // The sizes take turns, so both meet the same load on a shared machine.
    for (int round = 0; round < kRounds; ++round) {
        for (int sample = 0; sample < kLayoutSamplesPerRound; ++sample) {
            smallLayout.push_back(layoutCostPerNode(small, 10));
            largeLayout.push_back(layoutCostPerNode(large, 1));
            layoutRatios.push_back(largeLayout.back() / smallLayout.back());
        }
        PannedGraph smallView(small);
        PannedGraph largeView(large);
        for (int step = 0; step < kPaintsPerRound; ++step) {
            smallPaint.push_back(smallView.panAndPaint(step));
            largePaint.push_back(largeView.panAndPaint(step));
            paintRatios.push_back(largePaint.back() / smallPaint.back());
        }
    }
    const double layoutSmall = test::benchmarkMedian(smallLayout);
    const double layoutLarge = test::benchmarkMedian(largeLayout);
    const double paintSmall = test::benchmarkMedian(smallPaint);
    const double paintLarge = test::benchmarkMedian(largePaint);
    std::cout << "layout per node: " << layoutSmall << " us at 2,000, " << layoutLarge << " us at 20,000\n"
              << "one panned repaint: " << paintSmall << " us at 2,000, " << paintLarge << " us at 20,000\n";
    const double paintRatio = test::benchmarkMedian(paintRatios);
    const double layoutRatio = test::benchmarkMedian(layoutRatios);
    EXPECT_LE(paintRatio, kPaintGoal);
    EXPECT_LE(layoutRatio, kLayoutGoal);
    g_summary = "skill_tree_paint_20000_vs_2000: ratio " + std::to_string(paintRatio) + " (goal " +
                std::to_string(kPaintGoal) + ")\nskill_tree_layout_per_node_20000_vs_2000: ratio " +
                std::to_string(layoutRatio) + " (goal " + std::to_string(kLayoutGoal) + ")";
    std::atexit([] { std::cout << g_summary << std::endl; });
}
