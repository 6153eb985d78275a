// The prompt-template validator runs on every keystroke in the editor and on
// the prompt data a downloaded course brings, so its time must grow with the
// template's length and no faster. Each input is timed at n and at 10n
// characters back to back in every round; the goal is that 10n costs at most
// twice ten times what n costs (a quadratic scan costs a hundred times),
// judged by the median of the rounds' own ratios, so that a burst of load on
// a shared machine moves few of them.
#include "support/test_env.h"

#include "llm/prompt_template_validator.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <functional>
#include <vector>
#include <iostream>

using namespace corvida;

namespace {

// Milliseconds per validation of `text`, over `repeats` validations.
double validationMs(const PromptTemplateValidator &validator, const QString &text, int repeats)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < repeats; ++i) {
        const PromptValidationResult result = validator.validate(text, QStringLiteral("learn"));
        EXPECT_FALSE(result.isValid());
    }
    return double(timer.nsecsElapsed()) / 1e6 / repeats;
}

struct Shape {
    const char *name;
    std::function<QString(int length)> build;
};

} // namespace

TEST(PromptTemplateValidationBenchmark, TimeGrowsLinearlyWithTheTemplate)
{
    const std::vector<Shape> shapes = {
        // Opening braces that never close: every one used to scan to the end.
        {"prompt_validation_open_braces", [](int length) { return QString(length, QLatin1Char('{')); }},
        // Distinct placeholders, unknown and malformed: each used to be looked
        // up in the list of those seen before.
        {"prompt_validation_distinct_placeholders",
         [](int length) {
             QString text;
             for (int i = 0; text.size() < length; ++i) {
                 text += QStringLiteral("{{name_%1}} {{bad %1}}\n").arg(i);
             }
             return text;
         }},
    };
    constexpr int kSmall = 8'000;
    // Each side of a round lasts a few milliseconds.
    constexpr int kRounds = 31;
    const PromptTemplateValidator validator;
    for (const Shape &shape : shapes) {
        const QString small = shape.build(kSmall);
        const QString large = shape.build(kSmall * 10);
        validationMs(validator, small, 10); // warms up
        validationMs(validator, large, 1);
        std::vector<double> smallMs, largeMs, ratios;
        for (int round = 0; round < kRounds; ++round) {
            smallMs.push_back(validationMs(validator, small, 40));
            largeMs.push_back(validationMs(validator, large, 4));
            ratios.push_back(largeMs.back() / (smallMs.back() * 10));
        }
        std::cout << shape.name << ": " << kSmall << " chars " << test::benchmarkMedian(smallMs) << " ms, "
                  << kSmall * 10 << " chars " << test::benchmarkMedian(largeMs) << " ms (medians of " << kRounds
                  << " rounds)" << std::endl;
        test::reportBenchmarkRatio(shape.name, test::benchmarkMedian(ratios), 2.0);
    }
}
