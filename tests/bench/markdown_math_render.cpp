// Markdown with math: loading the MathJax engine, typesetting a formula, a
// cache hit, and the cost of one streamed token appended to a reply of 300
// and of 30,000 characters. A token must cost about the same at any length.
#include "ui/widgets/markdown_math_renderer.h"
#include "ui/widgets/markdown_math_view.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace corvida;

namespace {

constexpr double kGoal = 1.2;
std::string g_summary;

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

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

// A reply being streamed into a view that is shown, so that it has a width
// to lay its text out at (hidden, it would lay nothing out).
struct StreamedReply {
    explicit StreamedReply(int length) : text(replyOf(length))
    {
        view.resize(700, 400);
        view.show();
        QCoreApplication::processEvents();
        view.setText(text);
    }

    // One setText that appends a token, laid out: its time in microseconds.
    double appendToken(int token)
    {
        text += QStringLiteral(" w%1").arg(token % 10);
        QElapsedTimer timer;
        timer.start();
        view.setText(text);
        view.document()->size(); // the layout is part of the cost
        return double(timer.nsecsElapsed()) / 1000.0;
    }

    MathMarkdownView view;
    QString text;
};

// Median times of one appended token to a short reply and to long ones of
// about `longLength` characters. Qt lays a change out again from its last
// layout checkpoint (one every 2,000 pixels), so a long reply's cost depends
// on how far its end lies past one; the long replies spread over a few
// lengths to take the typical case. Tokens go to a short and a long reply in
// turn, so that both meet the same load on a shared machine.
std::pair<double, double> microsecondsPerToken(int shortLength, int longLength)
{
    std::vector<double> shortSamples;
    std::vector<double> longSamples;
    for (int spread = -2; spread <= 2; ++spread) {
        StreamedReply shortReply(shortLength);
        StreamedReply longReply(longLength + spread * longLength / 60);
        for (int token = 0; token < 300; ++token) {
            shortSamples.push_back(shortReply.appendToken(token));
            longSamples.push_back(longReply.appendToken(token));
        }
    }
    return {medianOf(shortSamples), medianOf(longSamples)};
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
    const double ratio = large / small;
    EXPECT_LE(ratio, kGoal);
    g_summary = "markdown_math_render: ratio " + std::to_string(ratio) + " (goal " + std::to_string(kGoal) + ")";
    // The summary is the last line of the output, after the test framework's own.
    std::atexit([] { std::cout << g_summary << std::endl; });
}
