/*
 * Pins the exact text of the canonical JSON writer: key order, escapes, number forms and the
 * variants chosen by its options. Most tests build a value, write it and compare with literal
 * text, on raw bytes where the encoding matters. Values that cannot be written are checked by the
 * message of the error they raise, so changing a wording breaks these tests too.
 */
#include "common/canonical_json.h"
#include "support/hostile_inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace corvida;

namespace {

QString canon(const Json &value, const CanonicalJsonOptions &options = {})
{
    return canonicalJson(value, options);
}

} // namespace

TEST(CanonicalJson, SortsKeysAndWritesCompactText)
{
    const Json value = Json::parse(R"({"b":1,"a":[true,null,"x"]})");
    EXPECT_EQ(canon(value), QStringLiteral(R"({"a":[true,null,"x"],"b":1})"));
    EXPECT_EQ(canon(value, CanonicalJsonOptions::promptMetadata()), QStringLiteral(R"({"a":[true,null,"x"],"b":1})"));
    // The empty key sorts first, and keys of nested objects are sorted as well.
    EXPECT_EQ(canon(Json::parse(R"({"z":{"y":[],"x":{}},"":0})")), QStringLiteral(R"({"":0,"z":{"x":{},"y":[]}})"));
}

TEST(CanonicalJson, OrdersKeysByUtf16CodeUnits)
{
    // U+1F600 is D83D DE00 in UTF-16, below U+FF61; in UTF-8 bytes it sorts after.
    Json value = Json::object();
    // These bytes are U+FF61. A plain byte comparison would put EF before F0, but the expected
    // text has this key last.
    value["\xEF\xBD\xA1"] = 1;
    value["\xF0\x9F\x98\x80"] = 2;
    value["a"] = 3;
    EXPECT_EQ(canonicalJsonUtf8(value), QByteArray("{\"a\":3,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBD\xA1\":1}"));
}

TEST(CanonicalJson, EscapesOnlyQuotesBackslashesAndControls)
{
    const Json value = std::string("\"\\\b\t\n\f\r\x01\x1f/\x7f\xC3\xA9\xE6\x95\xB0");
    EXPECT_EQ(canonicalJsonUtf8(value), QByteArray("\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xC3\xA9\xE6\x95\xB0\""));
}

TEST(CanonicalJson, WritesNumbersInTheirShortestForm)
{
    // Whole doubles keep ".0" so that they stay distinct from integers. Exponents begin at 1e21
    // and below 0.000001: 1e20 is written out in full, 1e-7 is not.
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {0.5, "0.5"},
        {1.0, "1.0"},
        {-2.0, "-2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {1e20, "100000000000000000000.0"},
        {1e21, "1e+21"},
        {1.5e21, "1.5e+21"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {1.25e-7, "1.25e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(formatCanonicalDouble(c.value), QByteArray(c.text)) << c.text;
        EXPECT_EQ(canonicalJsonUtf8(Json(c.value)), QByteArray(c.text)) << c.text;
    }
    EXPECT_EQ(canon(Json(-3)), QStringLiteral("-3"));
    // Integers must not pass through a double, which cannot hold this value exactly.
    EXPECT_EQ(canon(Json(std::numeric_limits<quint64>::max())), QStringLiteral("18446744073709551615"));
    EXPECT_EQ(canon(Json::parse("7.0")), QStringLiteral("7.0"));
}

TEST(CanonicalJson, OptionsSetThePromptMetadataAndSyncForms)
{
    const Json value = Json::parse(R"({"a":null,"b":[null,1.0,{"c":null}],"d":0.75,"e":1e300})");
    // Prompt metadata keeps nulls and writes 1.0 as 1. The sync form drops nulls from objects and
    // arrays alike but keeps an object emptied that way, so [null,1.0,{"c":null}] becomes
    // [1.0,{}].
    EXPECT_EQ(canon(value, CanonicalJsonOptions::promptMetadata()),
              QStringLiteral(R"({"a":null,"b":[null,1,{"c":null}],"d":0.75,"e":1e+300})"));
    EXPECT_EQ(canon(value, CanonicalJsonOptions::syncPayload()), QStringLiteral(R"({"b":[1.0,{}],"d":0.75,"e":1e+300})"));
}

TEST(CanonicalJson, RefusesValuesItCannotHold)
{
    const auto expectFailure = [](const Json &value, const CanonicalJsonOptions &options, const QString &message) {
        try {
            canonicalJsonUtf8(value, options);
            ADD_FAILURE() << "no error for " << message.toStdString();
        } catch (const StateError &error) {
            EXPECT_EQ(error.message(), message);
        }
    };
    const auto metadata = CanonicalJsonOptions::promptMetadata();
    // The options also choose the wording: the same kind of failure says "prompt metadata" here
    // and "JSON" under the default options.
    expectFailure(Json(std::nan("")), metadata, QStringLiteral("Unsupported prompt metadata value type: non-finite number"));
    expectFailure(Json::array({Json::binary({1, 2})}), metadata,
                  QStringLiteral("Unsupported prompt metadata value type: binary"));
    expectFailure(Json(std::numeric_limits<double>::infinity()), {},
                  QStringLiteral("Unsupported JSON value type: non-finite number"));
    // C3 opens a two-byte sequence that never continues.
    expectFailure(Json(std::string("\xC3")), {}, QStringLiteral("Canonical JSON needs UTF-8 strings"));
}

TEST(CanonicalJson, RefusesValuesNestedTooDeeply)
{
    // The greatest depth allowed still has to be written, at two characters per level plus one.
    EXPECT_EQ(canonicalJsonUtf8(test::nestedJsonValue(kMaxJsonDepth)).size(), 2 * kMaxJsonDepth + 1);
    Json deep = Json::object();
    // Placed under a key, so the depth check has to work below an object too.
    deep["z"] = test::nestedJsonValue(40000);
    try {
        canonicalJsonUtf8(deep);
        ADD_FAILURE() << "written";
    } catch (const JsonReadError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("JSON nested too deeply."));
    }
}

TEST(CanonicalJson, UnpairedSurrogatesAreEscapedOrReplaced)
{
    // ED A0 80 is the lone surrogate U+D800 in three-byte form, which is not valid UTF-8. The sync
    // form escapes it and the default writes U+FFFD instead; neither refuses it, unlike the
    // cut-off sequence above.
    const Json value = std::string("a\xED\xA0\x80z");
    EXPECT_EQ(canonicalJsonUtf8(value, CanonicalJsonOptions::syncPayload()), QByteArray("\"a\\ud800z\""));
    EXPECT_EQ(canonicalJsonUtf8(value), QByteArray("\"a\xEF\xBF\xBDz\""));
}
