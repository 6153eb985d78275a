// Markdown with math: loading the MathJax engine, typesetting a formula, a
// cache hit, and the cost of one streamed token appended to a reply of 300
// and of 30,000 characters, each length on its own, laid out and painted as
// the chat shows a reply: the view at its full height in a scroll area that
// follows the end. A token must cost about the same at any length.
#include "ui/widgets/markdown_math_renderer.h"
#include "ui/widgets/markdown_math_view.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QScrollArea>

#include <algorithm>
#include <iostream>
#include <vector>

using namespace corvida;

namespace {

constexpr double kGoal = 1.2;

// A reply of about `length` characters: paragraphs of prose with bold,
// code and a few formulas, as a tutor writes them.
QString replyOf(int length)
{
    const QString ending = QStringLiteral("We now see");
    QString text;
    for (int i = 0; text.size() + ending.size() < length; ++i) {
        text += QStringLiteral("Step %1: the **sum** of $a_%2$ and $b^{%2}$ gives `x%1`, so\n"
                               "$$\\frac{a_%2 + b}{%2}$$\nwhich we check next.\n\n")
                    .arg(i)
                    .arg(i % 7);
    }
    return text + ending;
}

// A reply being streamed into a view at its real size: as wide as the
// chat's column and as tall as its text, inside a shown scroll area that
// keeps the end in sight.
struct StreamedReply {
    explicit StreamedReply(int length) : text(replyOf(length))
    {
        // The reader's focus stays where they type, in both windows alike:
        // a focused view also draws its caret, which is no part of a token.
        view->setFocusPolicy(Qt::NoFocus);
        area.resize(700, 400);
        area.setWidget(view); // the area owns the view
        area.show();
        QCoreApplication::processEvents();
        view->setText(text);
        fit();
        QCoreApplication::processEvents();
    }

    void fit()
    {
        const int width = area.viewport()->width();
        if (view->width() != width) {
            view->resize(width, view->height());
        }
        view->resize(width, view->sizeHint().height());
        area.ensureVisible(0, view->height(), 0, 0);
    }

    // One setText that appends a token, laid out and painted: its time in
    // microseconds.
    double appendToken(int token)
    {
        text += QStringLiteral(" w%1").arg(token % 10);
        QElapsedTimer timer;
        timer.start();
        view->setText(text);
        fit();
        area.viewport()->repaint();
        view->viewport()->repaint();
        return double(timer.nsecsElapsed()) / 1000.0;
    }

    QScrollArea area;
    MathMarkdownView *view = new MathMarkdownView;
    QString text;
};

// Median times of one appended token to a reply of `shortLength` and one of
// `longLength` characters. Tokens go to both in turn, so that both meet the
// same load on a shared machine.
std::pair<double, double> microsecondsPerToken(int shortLength, int longLength)
{
    std::vector<double> shortSamples;
    std::vector<double> longSamples;
    StreamedReply shortReply(shortLength);
    StreamedReply longReply(longLength);
    for (int token = 0; token < 1000; ++token) {
        shortSamples.push_back(shortReply.appendToken(token));
        longSamples.push_back(longReply.appendToken(token));
    }
    return {test::benchmarkMedian(shortSamples), test::benchmarkMedian(longSamples)};
}

} // namespace

TEST(MarkdownMathRenderBenchmark, EngineTypesettingCacheAndStreamedTokens)
{
    QElapsedTimer timer;
    MathJaxRenderer renderer;
    timer.start();
    ASSERT_TRUE(renderer.load());
    std::cout << "engine load: " << timer.elapsed() << " ms\n";

    QFont font;
    font.setPixelSize(16);
    constexpr int kFormulas = 50;
    timer.start();
    for (int i = 0; i < kFormulas; ++i) {
        ASSERT_TRUE(renderer.render(QStringLiteral("\\sum_{k=1}^{%1} k^2 = \\frac{n(n+1)(2n+1)}{6}").arg(i), true, font,
                                    Qt::black, 1.0));
    }
    std::cout << "typesetting and drawing: " << double(timer.nsecsElapsed()) / 1e6 / kFormulas << " ms per formula\n";

    constexpr int kHits = 10000;
    timer.start();
    for (int i = 0; i < kHits; ++i) {
        ASSERT_TRUE(renderer.render(QStringLiteral("\\sum_{k=1}^{7} k^2 = \\frac{n(n+1)(2n+1)}{6}"), true, font,
                                    Qt::black, 1.0));
    }
    std::cout << "cache hit: " << double(timer.nsecsElapsed()) / 1000.0 / kHits << " us\n";

    const auto [small, large] = microsecondsPerToken(300, 30000);
    std::cout << "one appended token: " << small << " us at 300 characters, " << large << " us at 30,000\n";
    test::reportBenchmarkRatio("markdown_math_render", large / small, kGoal);
}
