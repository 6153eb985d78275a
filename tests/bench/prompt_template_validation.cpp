// The prompt-template validator runs on every keystroke in the editor and on
// the prompt data a downloaded course brings, so its time must grow with the
// template's length and no faster. Each input is timed at n and at 10n
// characters in the same run; the goal is that 10n costs at most twice ten
// times what n costs (a quadratic scan costs a hundred times).
#include "support/test_env.h"

#include "llm/prompt_template_validator.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <functional>
#include <iostream>

using namespace corvida;

namespace {

// The best of several rounds, each validating the text often enough to last
// a few milliseconds.
double validationMs(const QString &text, int repeats)
{
    const PromptTemplateValidator validator;
    std::vector<double> rounds;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < repeats; ++i) {
            const PromptValidationResult result = validator.validate(text, QStringLiteral("learn"));
            EXPECT_FALSE(result.isValid());
        }
        rounds.push_back(double(timer.nsecsElapsed()) / 1e6 / repeats);
    }
    return *std::min_element(rounds.begin(), rounds.end());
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
    for (const Shape &shape : shapes) {
        const double small = validationMs(shape.build(kSmall), 40);
        const double large = validationMs(shape.build(kSmall * 10), 4);
        std::cout << shape.name << ": " << kSmall << " chars " << small << " ms, " << kSmall * 10 << " chars " << large
                  << " ms" << std::endl;
        test::reportBenchmarkRatio(shape.name, large / (small * 10), 2.0);
    }
}
