#include "llm/json_schema_validator.h"
#include "llm/schema_validator.h"

#include <QDir>
#include <QFile>

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

Json parse(const char *text)
{
    return parseJson(QByteArray(text));
}

// A reply contract shaped like the ones the tutor prompts ask for.
const char *kReplySchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "required": ["text", "difficulty", "next_action"],
  "additionalProperties": false,
  "properties": {
    "text": {"type": "string", "minLength": 1},
    "difficulty": {"enum": ["easy", "medium", "hard"]},
    "mistakes": {"type": "array", "items": {"$ref": "#/definitions/mistake"}, "maxItems": 3},
    "next_action": {"type": "string", "pattern": "^[A-Z_]+$"},
    "finished": {"type": ["boolean", "null"]},
    "score": {"type": "integer", "minimum": 0, "exclusiveMaximum": 100}
  },
  "definitions": {
    "mistake": {"type": "object", "required": ["kind"], "properties": {"kind": {"type": "string"}}}
  }
})";

struct Case {
    const char *name;
    const char *instance;
    std::vector<const char *> errors;
};

} // namespace

TEST(JsonSchemaValidator, ReportsEveryViolationOfTheReplyContract)
{
    const Case cases[] = {
        {"valid", R"({"text":"Hi","difficulty":"easy","next_action":"CONTINUE","finished":null,"score":99.0})", {}},
        {"integer given as 3.0", R"({"text":"a","difficulty":"hard","next_action":"X","score":3.0})", {}},
        {"missing required", R"({"text":"a"})",
         {R"(required property "difficulty" is missing)", R"(required property "next_action" is missing)"}},
        {"wrong types", R"({"text":5,"difficulty":"easy","next_action":"X","finished":"no"})",
         {R"(expected type "string" but found integer)", R"(expected type ["boolean","null"] but found string)"}},
        {"enum and pattern", R"({"text":"a","difficulty":"EASY","next_action":"go on"})",
         {R"(value is not one of the allowed values ["easy","medium","hard"])",
          R"(string does not match the pattern "^[A-Z_]+$")"}},
        {"extra property", R"({"text":"a","difficulty":"easy","next_action":"X","mood":"ok"})",
         {R"(additional property "mood" is not allowed)"}},
        {"nested through a reference", R"({"text":"a","difficulty":"easy","next_action":"X","mistakes":[{"kind":1},{}]})",
         {R"(expected type "string" but found integer)", R"(required property "kind" is missing)"}},
        {"lengths and limits",
         R"({"text":"","difficulty":"easy","next_action":"X","mistakes":[{"kind":"a"},{"kind":"b"},{"kind":"c"},{"kind":"d"}],"score":100})",
         {"string is shorter than 1 characters", "array has more than 3 items",
          "100 is not less than the exclusive maximum 100"}},
        {"fraction is not an integer", R"({"text":"a","difficulty":"easy","next_action":"X","score":2.5})",
         {R"(expected type "integer" but found number)"}},
    };
    const JsonSchemaValidator validator(parse(kReplySchema));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList expected;
        for (const char *error : c.errors) {
            expected << QString::fromUtf8(error);
        }
        EXPECT_EQ(validator.validate(parse(c.instance)), expected);
    }
}

TEST(JsonSchemaValidator, CountsStringLengthInCodePoints)
{
    const JsonSchemaValidator validator(parse(R"({"maxLength": 2})"));
    EXPECT_TRUE(validator.isValid(Json("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"))); // two emoji, four UTF-16 units
    EXPECT_FALSE(validator.isValid(Json("abc")));
}

TEST(JsonSchemaValidator, SelfReferenceWithoutProgressEndsWithAnError)
{
    const JsonSchemaValidator validator(parse(R"({"$ref": "#"})"));
    EXPECT_EQ(validator.validate(Json(1)), QStringList{QStringLiteral("schema nesting is too deep")});
}

TEST(JsonSchemaValidator, Draft04ReadsBooleanExclusiveLimits)
{
    const JsonSchemaValidator validator(
        parse(R"({"$schema":"http://json-schema.org/draft-04/schema#","maximum":5,"exclusiveMaximum":true})"));
    EXPECT_EQ(validator.draft(), JsonSchemaValidator::Draft::Draft4);
    EXPECT_TRUE(validator.isValid(Json(4)));
    EXPECT_FALSE(validator.isValid(Json(5)));
}

// The official draft-07 cases of every keyword the validator claims. Groups
// that need what it leaves out on purpose (remote documents, "$id" base
// changes, the meta-schema) are listed with the reason.
TEST(JsonSchemaValidator, PassesTheOfficialDraft7SuiteForItsKeywords)
{
    const QString folder = QStringLiteral("/usr/share/json-schema-test-suite/tests/draft7");
    if (!QDir(folder).exists()) {
        GTEST_SKIP() << "json-schema-test-suite is not installed";
    }
    const QStringList skippedFiles{QStringLiteral("refRemote.json"), QStringLiteral("definitions.json")};
    const QStringList skippedGroups{
        QStringLiteral("remote ref, containing refs itself"),    // fetches the meta-schema
        QStringLiteral("Recursive references between schemas"), // "$id" base URIs
    };
    int checked = 0;
    const QStringList files = QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &name : files) {
        if (skippedFiles.contains(name)) {
            continue;
        }
        QFile file(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const Json groups = parseJson(file.readAll());
        for (const Json &group : groups) {
            const QString description = QString::fromStdString(group.at("description").get<std::string>());
            if (skippedGroups.contains(description)) {
                continue;
            }
            const JsonSchemaValidator validator(group.at("schema"));
            for (const Json &test : group.at("tests")) {
                SCOPED_TRACE((name + QStringLiteral(": ") + description + QStringLiteral(": ")
                              + QString::fromStdString(test.at("description").get<std::string>()))
                                 .toStdString());
                EXPECT_EQ(validator.isValid(test.at("data")), test.at("valid").get<bool>());
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 400);
}

TEST(SchemaValidator, ChecksTheObjectBetweenTheFirstAndLastBrace)
{
    const Json schema = parse(R"({"type":"object","required":["text"],"properties":{"text":{"type":"string"}}})");
    const SchemaValidator validator;

    const ValidationResult prose = validator.validateJson(QStringLiteral("Sure! {\"text\": \"Hi\"} Bye."), schema);
    ASSERT_TRUE(prose.isValid);
    EXPECT_FALSE(prose.error.has_value());
    EXPECT_EQ(prose.value->at("text"), "Hi");

    struct {
        QString reply;
        QString error;
    } const failures[] = {
        {QStringLiteral("} before {"), QStringLiteral("No JSON object found in response.")},
        {QStringLiteral("no braces"), QStringLiteral("No JSON object found in response.")},
        {QStringLiteral("{\"text\": 5}"), QStringLiteral("expected type \"string\" but found integer")},
        {QStringLiteral("{\"other\": 5, \"text\": null}"), QStringLiteral("expected type \"string\" but found null")},
        {QStringLiteral("{}"), QStringLiteral("required property \"text\" is missing")},
    };
    for (const auto &failure : failures) {
        SCOPED_TRACE(failure.reply.toStdString());
        const ValidationResult result = validator.validateJson(failure.reply, schema);
        EXPECT_FALSE(result.isValid);
        EXPECT_EQ(result.error.value_or(QString()), failure.error);
        EXPECT_FALSE(result.value.has_value());
    }

    const ValidationResult broken = validator.validateJson(QStringLiteral("{\"text\": }"), schema);
    EXPECT_TRUE(broken.error->startsWith(QStringLiteral("JSON decode failed: ")));

    const Json strict = parse(R"({"type":"object","required":["a","b"]})");
    EXPECT_EQ(validator.validateJson(QStringLiteral("{}"), strict).error,
              QStringLiteral("required property \"a\" is missing | required property \"b\" is missing"));
}

TEST(SchemaValidator, ChecksRepliesAgainstTheShippedTutorSchemas)
{
    auto load = [](const char *name) {
        QFile file(QStringLiteral(":/assets/schemas/%1.schema.json").arg(QLatin1String(name)));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        return parseJson(file.readAll());
    };
    const Json learn = load("learn");
    const Json review = load("review");
    const SchemaValidator validator;

    EXPECT_TRUE(validator
                    .validateJson(QStringLiteral(R"({"text":"Fractions…","difficulty":"easy","mistakes":[],)"
                                                 R"("next_action":"learn","next_help_bias":"UNCHANGED"})"),
                                  learn)
                    .isValid);
    EXPECT_TRUE(validator
                    .validateJson(QStringLiteral(R"({"text":"No.","finished":false,"difficulty":"hard",)"
                                                 R"("mistakes":["sign"],"next_action":"review","next_help_bias":"EASIER",)"
                                                 R"("error_book_update":{"type_id":"CALCULATION","mistake_tag":"sign slip",)"
                                                 R"("mistake_note":"Dropped the minus."}})"),
                                  review)
                    .isValid);
    EXPECT_EQ(validator
                  .validateJson(QStringLiteral(R"({"text":"No.","finished":"no","difficulty":"hard","mistakes":[],)"
                                               R"("next_action":"review","next_help_bias":"EASIER",)"
                                               R"("error_book_update":{"type_id":"GUESS"}})"),
                                review)
                  .error,
              QStringLiteral(R"(expected type "boolean" but found string | value matches none of the "anyOf" schemas)"));
}
