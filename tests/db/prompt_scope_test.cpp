/*
 * Runs folder spellings through normalizePromptCourseKey and compares each result with the key it
 * must give. Blank input gives no key, separators and dot segments are folded to one form, and
 * letter case survives.
 */
#include "db/prompt_scope.h"

#include <gtest/gtest.h>

using namespace corvida;

TEST(PromptCourseKey, SpellingsOfOneFolderGiveOneKey)
{
    const std::pair<std::optional<QString>, std::optional<QString>> cases[] = {
        {std::nullopt, std::nullopt},
        {QStringLiteral(""), std::nullopt},
        {QStringLiteral(" \t "), std::nullopt},
        {QStringLiteral(" /home/t/Courses/Math "), QStringLiteral("/home/t/Courses/Math")},
        {QStringLiteral("/home/t/Courses/Math/"), QStringLiteral("/home/t/Courses/Math")},
        {QStringLiteral("C:\\Courses\\Math\\"), QStringLiteral("C:/Courses/Math")},
        {QStringLiteral("C:\\Courses/Math"), QStringLiteral("C:/Courses/Math")},
        {QStringLiteral("/home//t///Courses\\\\Math"), QStringLiteral("/home/t/Courses/Math")},
        {QStringLiteral("/home/t/./Courses/Algebra/../Math/."), QStringLiteral("/home/t/Courses/Math")},
        {QStringLiteral("courses\\math\\.\\unit1\\..\\"), QStringLiteral("courses/math")},
        {QStringLiteral("../shared/Math"), QStringLiteral("../shared/Math")},
        {QStringLiteral("/"), QStringLiteral("/")},
    };
    for (const auto &[given, expected] : cases) {
        EXPECT_EQ(normalizePromptCourseKey(given), expected) << given.value_or(QStringLiteral("<null>")).toStdString();
    }
    // Letter case is part of the key.
    EXPECT_NE(normalizePromptCourseKey(QStringLiteral("/math")), normalizePromptCourseKey(QStringLiteral("/Math")));
}
