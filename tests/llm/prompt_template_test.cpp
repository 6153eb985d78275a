/*
 * Covers the path of a prompt template from its table of variables to the finished text. The
 * registry says which variables a prompt may and must use, the validator holds a template against
 * that table, and the renderer puts the values in. PromptValues keeps its entries in order, and
 * that order affects the result because the renderer substitutes one variable after another.
 */
#include "llm/prompt_renderer.h"
#include "llm/prompt_template_validator.h"
#include "llm/prompt_variable_registry.h"

#include <gtest/gtest.h>

using namespace corvida;

// White space is allowed inside the braces, but the name must match in full and in case. Whatever
// does not match stays in the text unchanged and raises no error.
TEST(PromptRendererTest, PlaceholdersMayHoldWhiteSpaceAroundTheExactName)
{
    const PromptValues values{{QStringLiteral("student_input"), QStringLiteral("7/8")}};
    // In "{{{student_input}}}" the inner pair is replaced and one brace is left on each side,
    // giving "{7/8}". With a single closing brace there is no placeholder at all.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("A {{student_input}} B"), QStringLiteral("A 7/8 B")},
        {QStringLiteral("A {{  student_input }} B"), QStringLiteral("A 7/8 B")},
        {QStringLiteral("A {{\tstudent_input\n}} B"), QStringLiteral("A 7/8 B")},
        {QStringLiteral("{{student_input}}{{student_input}}"), QStringLiteral("7/87/8")},
        {QStringLiteral("A {{ Student_Input }} B"), QStringLiteral("A {{ Student_Input }} B")},
        {QStringLiteral("A {{ student_input_x }} {{ other }}"), QStringLiteral("A {{ student_input_x }} {{ other }}")},
        {QStringLiteral("{{{student_input}}}"), QStringLiteral("{7/8}")},
        {QStringLiteral("{{ student_input }"), QStringLiteral("{{ student_input }")},
    };
    for (const auto &[templateText, expected] : cases) {
        EXPECT_EQ(PromptRenderer::render(templateText, values), expected) << templateText.toStdString();
    }
}

TEST(PromptRendererTest, ValuesAreInsertedVerbatim)
{
    // Holds the usual capture references of regex replacements, such as $1, $& and \1. They must
    // come out as typed, so a value may not be used as a replacement pattern.
    const QString tricky = QStringLiteral(R"(cost $1 and $& or \1 \\ $$ ${name})");
    // A variable that is present without a value renders as empty text, and its placeholder does
    // not stay behind.
    const PromptValues values{{QStringLiteral("student_input"), tricky}, {QStringLiteral("kp_title"), std::nullopt}};
    EXPECT_EQ(PromptRenderer::render(QStringLiteral("[{{ student_input }}|{{kp_title}}]"), values),
              QStringLiteral("[") + tricky + QStringLiteral("|]"));
}

// Each variable gets one pass over the text, in the order of the entries, so a placeholder inside
// an inserted value is filled only if its variable comes later.
TEST(PromptRendererTest, ValuesAreSubstitutedOneVariableAtATimeInOrder)
{
    // The pass for a turns "{{a}}" into "<{{b}} {{a}}>" without looking again at what it inserted.
    // The pass for b then gives "<B {{a}}>".
    PromptValues forward{{QStringLiteral("a"), QStringLiteral("<{{b}} {{a}}>")}, {QStringLiteral("b"), QStringLiteral("B")}};
    EXPECT_EQ(PromptRenderer::render(QStringLiteral("{{a}}"), forward), QStringLiteral("<B {{a}}>"));

    // Here b runs first and finds nothing. When a then inserts "<{{b}}>", no pass for b is left to
    // fill it.
    PromptValues backward{{QStringLiteral("b"), QStringLiteral("B")}, {QStringLiteral("a"), QStringLiteral("<{{b}}>")}};
    EXPECT_EQ(PromptRenderer::render(QStringLiteral("{{a}}"), backward), QStringLiteral("<{{b}}>"));

    // Setting a value again keeps its place in the order.
    backward.set(QStringLiteral("b"), QStringLiteral("C"));
    EXPECT_EQ(backward.entries().first().name, QStringLiteral("b"));
    EXPECT_EQ(backward.value(QStringLiteral("b")), QStringLiteral("C"));
}

// The search follows the same matching as rendering: white space, even a newline, may surround the
// name, but a longer name that begins with it does not count.
TEST(PromptRendererTest, FindsPlaceholdersByName)
{
    EXPECT_TRUE(PromptRenderer::containsPlaceholder(QStringLiteral("x {{ \n session_history }}"),
                                                    QStringLiteral("session_history")));
    EXPECT_FALSE(PromptRenderer::containsPlaceholder(QStringLiteral("x {{ session_history2 }}"),
                                                     QStringLiteral("session_history")));
}

// Pins the sizes of the table and its main differences, so adding or removing a variable means
// updating the counts here. Of the 18 variables review allows 17, and lesson_content is the one it
// leaves out.
TEST(PromptVariableRegistryTest, TableGivesAllowedAndRequiredVariablesPerPrompt)
{
    EXPECT_EQ(PromptVariableRegistry::allSupportedVariables().size(), 18);
    const QStringList learn = PromptVariableRegistry::allowedVariables(QStringLiteral("learn"));
    // Prompt names are trimmed and matched without regard to case, so " Review " finds the review
    // entry.
    const QStringList review = PromptVariableRegistry::allowedVariables(QStringLiteral(" Review "));
    EXPECT_EQ(learn.size(), 12);
    EXPECT_EQ(review.size(), 17);
    EXPECT_TRUE(learn.contains(QStringLiteral("lesson_content")));
    EXPECT_FALSE(review.contains(QStringLiteral("lesson_content")));
    EXPECT_FALSE(learn.contains(QStringLiteral("presented_questions")));
    // A prompt name the table does not know allows all 18 variables and, as checked below,
    // requires none.
    EXPECT_EQ(PromptVariableRegistry::allowedVariables(QStringLiteral("quiz")).size(), 18);

    EXPECT_EQ(PromptVariableRegistry::requiredVariables(QStringLiteral("LEARN")),
              (QStringList{QStringLiteral("kp_description"), QStringLiteral("student_input"),
                           QStringLiteral("lesson_content")}));
    EXPECT_EQ(PromptVariableRegistry::requiredVariables(QStringLiteral("review")),
              (QStringList{QStringLiteral("kp_description"), QStringLiteral("student_input")}));
    EXPECT_TRUE(PromptVariableRegistry::requiredVariables(QStringLiteral("quiz")).isEmpty());

    EXPECT_EQ(PromptVariableRegistry::descriptionFor(QStringLiteral("session_history")),
              QStringLiteral("Alias for conversation_history."));
    // Variable names, unlike prompt names, are matched with their case, so the upper-case form has
    // no description.
    EXPECT_FALSE(PromptVariableRegistry::descriptionFor(QStringLiteral("KP_TITLE")));
}

// Every supported variable gets an entry even when its input was left unset, so no known
// placeholder is left standing in a rendered prompt.
TEST(PromptVariableRegistryTest, TutorValuesHoldEveryVariableInTableOrder)
{
    TutorPromptInputs inputs;
    inputs.kpTitle = QStringLiteral("Fractions");
    inputs.history = QStringLiteral("user: hi");
    inputs.activeReviewQuestionJson = QStringLiteral("null");
    inputs.reviewCorrectTotal = 3;
    inputs.reviewAttemptTotal = 12;
    const PromptValues values = PromptVariableRegistry::buildTutorPromptValues(inputs);

    QStringList names;
    for (const PromptValues::Entry &entry : values.entries()) {
        names.append(entry.name);
    }
    // The order is checked too, because it is the order in which the renderer substitutes.
    EXPECT_EQ(names, PromptVariableRegistry::allSupportedVariables());
    EXPECT_EQ(values.value(QStringLiteral("kp_title")), QStringLiteral("Fractions"));
    EXPECT_EQ(values.value(QStringLiteral("conversation_history")), QStringLiteral("user: hi"));
    // The one history input fills both conversation_history and its alias.
    EXPECT_EQ(values.value(QStringLiteral("session_history")), QStringLiteral("user: hi"));
    EXPECT_EQ(values.value(QStringLiteral("lesson_content")), QString());
    EXPECT_EQ(values.value(QStringLiteral("active_review_question_json")), QStringLiteral("null"));
    EXPECT_EQ(values.value(QStringLiteral("review_correct_total")), QStringLiteral("3"));
    EXPECT_EQ(values.value(QStringLiteral("review_attempt_total")), QStringLiteral("12"));
}

TEST(PromptTemplateValidatorTest, ReportsMissingUnknownAndInvalidPlaceholders)
{
    // The expected lists are compared in order, and a name that occurs twice in a template is
    // listed once.
    struct Case {
        const char *templateText;
        const char *promptName;
        QStringList missing;
        QStringList unknown;
        QStringList invalid;
    };
    const QString lesson = QStringLiteral("lesson_content");
    const QString input = QStringLiteral("student_input");
    // A name in the wrong case counts twice, as unknown for what was written and as missing for
    // what was required. Names with a space or a non-ASCII letter are invalid, and blank braces
    // are reported together as "{{}}". In "{{a{{b}}" the name runs from the first opening braces,
    // giving "a{{b". A newline inside the braces hides the placeholder from the validator, so
    // student_input is then missing, though the renderer would fill it.
    const Case cases[] = {
        {"{{kp_description}} {{student_input}}", "learn", {lesson}, {}, {}},
        {"{{kp_description}} {{student_input}}", "review", {}, {}, {}},
        {"{{kp_description}} {{student_input}} {{lesson_content}}", "review", {}, {lesson}, {}},
        {"{{kp_description}}{{ student_input }}{{lesson_content}}", " LEARN ", {}, {}, {}},
        {"{{kp_description}} {{STUDENT_INPUT}} {{lesson_content}}", "learn", {input}, {QStringLiteral("STUDENT_INPUT")}, {}},
        {"{{kp_description}} {{student_input}} {{lesson_content}} {{mood}} {{ mood }}", "learn", {}, {QStringLiteral("mood")}, {}},
        {"{{kp_description}} {{student_input}} {{active_review_question_json}}", "review", {}, {}, {}},
        {"{{kp_description}} {{student_input}} {{lesson_content}} {{active_review_question_json}}", "learn", {},
         {QStringLiteral("active_review_question_json")}, {}},
        {"{{ student input }} {{   }} {{}} {{ngày}} {{a{{b}}", "quiz", {}, {},
         {QStringLiteral("student input"), QStringLiteral("{{}}"), QStringLiteral("ngày"), QStringLiteral("a{{b")}},
        {"{{ student_input\n}} {{kp_description}}", "review", {input}, {}, {}},
        {"anything {{mood}} {{lesson_content}} {{presented_questions}}", "quiz", {}, {QStringLiteral("mood")}, {}},
    };
    const PromptTemplateValidator validator;
    for (const Case &c : cases) {
        // Decoded as UTF-8 because one template has a non-ASCII letter in a placeholder name.
        const PromptValidationResult result =
            validator.validate(QString::fromUtf8(c.templateText), QString::fromUtf8(c.promptName));
        EXPECT_EQ(result.missingRequired, c.missing) << c.templateText;
        EXPECT_EQ(result.unknown, c.unknown) << c.templateText;
        EXPECT_EQ(result.invalid, c.invalid) << c.templateText;
        // Ties isValid to the three lists, so a result is valid exactly when all of them are
        // empty.
        EXPECT_EQ(result.isValid(), c.missing.isEmpty() && c.unknown.isEmpty() && c.invalid.isEmpty());
    }
}

// Fills one list at a time, so a check that forgot one of the three would be caught. A default
// result has no problems and is valid.
TEST(PromptTemplateValidatorTest, AnySingleProblemMakesTheTemplateInvalid)
{
    EXPECT_TRUE(PromptValidationResult{}.isValid());
    EXPECT_FALSE((PromptValidationResult{{QStringLiteral("x")}, {}, {}}).isValid());
    EXPECT_FALSE((PromptValidationResult{{}, {QStringLiteral("x")}, {}}).isValid());
    EXPECT_FALSE((PromptValidationResult{{}, {}, {QStringLiteral("x")}}).isValid());
}
