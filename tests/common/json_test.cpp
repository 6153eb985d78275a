#include "common/json.h"

#include <gtest/gtest.h>

using namespace corvida;

TEST(OrderedJson, KeepsKeyOrderAndTellsIntegerFromDoubleThroughRoundTrip)
{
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

TEST(OrderedJson, StrictReadersTellMissingFromWrongType)
{
    const Json object = parseJson(QStringLiteral(R"({"s":"x","n":3,"f":2.5,"b":true,"nul":null})"));
    EXPECT_EQ(json::requireString(object, "s"), QStringLiteral("x"));
    EXPECT_EQ(json::requireInt(object, "n"), 3);
    EXPECT_DOUBLE_EQ(json::requireNumber(object, "n"), 3.0);
    EXPECT_TRUE(json::requireBool(object, "b"));

    auto messageOf = [](auto &&call) {
        try {
            call();
        } catch (const JsonReadError &e) {
            return e.message();
        }
        return QString();
    };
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
    EXPECT_EQ(json::stringOr(object, "s"), QString());
    EXPECT_EQ(json::intOr(object, "n"), 0);
    EXPECT_EQ(json::intOr(object, "f"), 4);
    EXPECT_FALSE(json::boolOr(object, "b"));
    EXPECT_EQ(json::stringOr(Json::array(), "s", QStringLiteral("d")), QStringLiteral("d"));
}
