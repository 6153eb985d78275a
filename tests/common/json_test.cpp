/*
 * Checks the JSON layer: parsing and dumping, the nesting limit, and the readers that fetch typed
 * members from an object. Both text and values built in memory are held to the depth limit. The
 * readers differ in what they forgive: the require group throws on a missing or mistyped member,
 * the optional group excuses absence and null, and the Or group falls back in either case.
 */
#include "common/json.h"
#include "support/hostile_inputs.h"

#include <gtest/gtest.h>

using namespace corvida;

TEST(OrderedJson, KeepsKeyOrderAndTellsIntegerFromDoubleThroughRoundTrip)
{
    // The keys are deliberately unsorted, and 1.0 must not come back as 1, so comparing the dumped
    // text checks key order and number type together.
    const QString text = QStringLiteral(R"({"z":1,"a":1.0,"m":[2,2.5],"t":"é"})");
    const Json value = parseJson(text);
    EXPECT_EQ(dumpJson(value), text);
    EXPECT_TRUE(value["z"].is_number_integer());
    EXPECT_TRUE(value["a"].is_number_float());
}

TEST(OrderedJson, InvalidTextThrowsJsonReadError)
{
    EXPECT_THROW(parseJson(QStringLiteral("{\"a\":")), JsonReadError);
    EXPECT_FALSE(tryParseJson(QStringLiteral("nope")).has_value());
}

TEST(OrderedJson, NestingDeeperThanTheLimitIsRefusedAtTheParse)
{
    struct Case {
        const char *what;
        QByteArray text;
        bool accepted;
    };
    // These objects are never closed, so the text is also a syntax error. It must still be refused
    // with the nesting message checked below.
    const QByteArray deepObjects = QByteArray("{\"a\":").repeated(40000);
    const Case cases[] = {
        {"at the limit", test::nestedJsonText(kMaxJsonDepth), true},
        {"one level over", test::nestedJsonText(kMaxJsonDepth + 1), false},
        {"40,000 arrays", test::nestedJsonText(40000), false},
        {"40,000 unclosed objects", deepObjects, false},
        {"brackets inside strings", "[\"" + QByteArray(1000, '[') + "\\\"{\"]", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tryParseJson(QString::fromUtf8(c.text)).has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_NO_THROW(parseJson(c.text));
            continue;
        }
        try {
            parseJson(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const JsonReadError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("JSON nested too deeply."));
        }
    }
}

TEST(OrderedJson, DepthOfABuiltValueIsMeasuredWithoutRecursion)
{
    // A scalar has depth 0. Without a second argument the limit behaves as kMaxJsonDepth: that
    // depth passes and one more fails.
    EXPECT_TRUE(jsonDepthWithin(Json(1), 0));
    EXPECT_TRUE(jsonDepthWithin(test::nestedJsonValue(kMaxJsonDepth)));
    EXPECT_FALSE(jsonDepthWithin(test::nestedJsonValue(kMaxJsonDepth + 1)));
    Json wide = Json::object();
    wide["shallow"] = Json::array();
    // The deep branch is added after a shallow one, so a check that followed only the first member
    // would miss it. At 100,000 levels, a call per level could exhaust the stack.
    wide["deep"] = test::nestedJsonValue(100000);
    EXPECT_FALSE(jsonDepthWithin(wide));
    EXPECT_THROW(requireJsonDepthWithin(wide), JsonReadError);
}

TEST(OrderedJson, StrictReadersTellMissingFromWrongType)
{
    const Json object = parseJson(QStringLiteral(R"({"s":"x","n":3,"f":2.5,"b":true,"nul":null})"));
    EXPECT_EQ(json::requireString(object, "s"), QStringLiteral("x"));
    EXPECT_EQ(json::requireInt(object, "n"), 3);
    EXPECT_DOUBLE_EQ(json::requireNumber(object, "n"), 3.0);
    EXPECT_TRUE(json::requireBool(object, "b"));

    // Returns an empty string when nothing is thrown, so a reader that wrongly succeeds fails the
    // comparison of messages.
    auto messageOf = [](auto &&call) {
        try {
            call();
        } catch (const JsonReadError &e) {
            return e.message();
        }
        return QString();
    };
    // A null member counts as missing, while a wrong type gets a message of its own. An integer
    // passes as a number, but 2.5 does not pass as an integer.
    EXPECT_EQ(messageOf([&] { json::requireString(object, "absent"); }), QStringLiteral("Missing JSON value: absent"));
    EXPECT_EQ(messageOf([&] { json::requireString(object, "nul"); }), QStringLiteral("Missing JSON value: nul"));
    EXPECT_EQ(messageOf([&] { json::requireString(object, "n"); }), QStringLiteral("JSON value n is not a string"));
    EXPECT_EQ(messageOf([&] { json::requireInt(object, "f"); }), QStringLiteral("JSON value f is not an integer"));

    EXPECT_FALSE(json::optionalString(object, "absent").has_value());
    EXPECT_FALSE(json::optionalInt(object, "nul").has_value());
    EXPECT_THROW(json::optionalBool(object, "s"), JsonReadError);
}

TEST(OrderedJson, LenientReadersFallBackOnMissingNullOrWrongType)
{
    const Json object = parseJson(QStringLiteral(R"({"s":5,"n":"7","f":4.9,"b":"true"})"));
    // Strings are not converted: "7" gives 0 and "true" gives false. A fraction is cut rather than
    // rounded, so 4.9 gives 4.
    EXPECT_EQ(json::stringOr(object, "s"), QString());
    EXPECT_EQ(json::intOr(object, "n"), 0);
    EXPECT_EQ(json::intOr(object, "f"), 4);
    EXPECT_FALSE(json::boolOr(object, "b"));
    EXPECT_EQ(json::stringOr(Json::array(), "s", QStringLiteral("d")), QStringLiteral("d"));
}

TEST(OrderedJson, TheMemberLookupTellsANullMemberOnlyWhenAskedTo)
{
    const Json object = Json::parse(R"({"a":1,"n":null,"t":"  x  ","b":true})");
    // Addresses are compared: the lookup returns a pointer into the object itself, not to a copy,
    // so the object must outlive it.
    EXPECT_EQ(json::member(object, "a"), &object["a"]);
    EXPECT_EQ(json::member(object, "n"), nullptr);
    EXPECT_EQ(json::member(object, "missing"), nullptr);
    EXPECT_EQ(json::memberKeepingNull(object, "n"), &object["n"]);
    EXPECT_EQ(json::memberKeepingNull(object, "missing"), nullptr);
    for (const Json &notAnObject : {Json::array({1}), Json("a"), Json()}) {
        EXPECT_EQ(json::member(notAnObject, "a"), nullptr);
        EXPECT_EQ(json::memberKeepingNull(notAnObject, "a"), nullptr);
    }

    EXPECT_EQ(json::trimmedString(object, "t"), QStringLiteral("x"));
    EXPECT_EQ(json::optionalTrimmedString(object, "t"), QStringLiteral("x"));
    // Null reads as an empty string here, but a boolean still throws.
    EXPECT_EQ(json::trimmedString(object, "n"), QString());
    EXPECT_EQ(json::optionalTrimmedString(object, "missing"), std::nullopt);
    EXPECT_THROW(json::trimmedString(object, "b"), JsonReadError);
}
