/*
 * Pins down the local store of a student's artifacts: the exact bytes of an artifact, the packs
 * that hold several of them, the manifest that refers to them and the calls that remove them. An
 * artifact is a small ZIP around one canonical JSON payload; it is written to a pack or to a file
 * of its own, and a manifest item keeps the reference by which it is read back. Saving the
 * manifest drops packs that no item refers to, so packs are written before the manifest that names
 * them. Many expected values are built by hand or by a second route, so that a change in the
 * format shows up as a difference in bytes.
 */
#include "services/sync/student_kp_artifact_store_service.h"

#include "common/errors.h"
#include "common/hashing.h"
#include "common/plain_json_reader.h"
#include "common/stored_zip.h"
#include "common/zip_archive.h"
#include "support/qt_printers.h"
#include "support/raw_zip.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

using Item = StudentKpArtifactManifestItem;

// ZIP numbers are little-endian: 0x0800 is written as the bytes 00 08.
void put16(QByteArray &out, quint16 value)
{
    out.append(char(value & 0xff)).append(char(value >> 8));
}

// The low half goes first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" mark that opens a
// local header.
void put32(QByteArray &out, quint32 value)
{
    put16(out, quint16(value & 0xffff));
    put16(out, quint16(value >> 16));
}

// The artifact container of one entry, written out field by field.
QByteArray expectedSingleEntryZip(const QByteArray &name, const QByteArray &data)
{
    // The entry is stored without compression, so the checksum and both size fields below describe
    // the same bytes.
    const quint32 crc = test::crc32Of(data);
    QByteArray local;
    put32(local, 0x04034b50);
    put16(local, 20);
    // Bit 11 of the flags says that the name is UTF-8. The zero on the next line is the method
    // "stored".
    put16(local, 0x0800);
    put16(local, 0);
    put16(local, 0x0000);
    // A ZIP date packs year since 1980, month and day: 0x0021 is year 0, month 1, day 1. With the
    // time and date fixed, equal payloads give equal files whenever they are built; a real time
    // here would change the hash on each build.
    put16(local, 0x0021);
    put32(local, crc);
    put32(local, quint32(data.size()));
    put32(local, quint32(data.size()));
    put16(local, quint16(name.size()));
    put16(local, 0);
    local += name + data;

    // The central directory repeats the fields of the local header, with an extra version field in
    // front. Readers find entries through this copy, so the two have to agree.
    QByteArray central;
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, 0);
    put16(central, 0x0000);
    put16(central, 0x0021);
    put32(central, crc);
    put32(central, quint32(data.size()));
    put32(central, quint32(data.size()));
    put16(central, quint16(name.size()));
    put16(central, 0); // extra
    put16(central, 0); // comment
    put16(central, 0); // disk
    put16(central, 0); // internal attributes
    // The external attributes. The upper sixteen bits hold 0x0180, which is octal 600, in the
    // place where Unix tools keep a file mode.
    put32(central, 0x01800000);
    put32(central, 0); // local header offset
    central += name;

    // The closing record: two disk numbers, the entry count for this disk and for the whole
    // archive, then the size and the offset of the central directory.
    QByteArray end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, 1);
    put16(end, 1);
    put32(end, quint32(central.size()));
    // The central directory starts right after the one local entry, so the length of that entry is
    // its offset.
    put32(end, quint32(local.size()));
    put16(end, 0);
    return local + central + end;
}

// The text ends at its first NUL byte, so this helper suits literals without one; the cases that
// need a NUL build their QByteArray with a length.
Json parsed(const char *text)
{
    return parseJson(QByteArray(text));
}

// Gives the message of the error the action throws, or a marker that matches none of the expected
// messages, so an action that wrongly succeeds fails the comparison. An exception of another type
// passes through and fails the test.
QString errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const CorvidaError &error) {
        return error.message();
    }
    return QStringLiteral("<no error>");
}

// A store in a folder of its own with a clock the tests control. The paths spell out the user's
// folder "7", which has to stay in step with kUser.
class StudentKpArtifactStore : public ::testing::Test {
protected:
    static constexpr qint64 kUser = 7;
    QString root = test::testRoot() + QStringLiteral("/store");
    qint64 clockMicros = 1740817800123456;
    // Declared after root and clockMicros because members are initialised in order and the root is
    // copied into the options here. The lambda reads clockMicros when it is called, so a test can
    // move the clock after the store has been built.
    StudentKpArtifactStoreService store{{.rootDirectory = root, .nowMicros = [this] { return clockMicros; }}};

    QString artifactsPath(const QString &name = {}) const
    {
        return root + QStringLiteral("/7/artifacts") + (name.isEmpty() ? QString() : u'/' + name);
    }
    QString manifestPath() const { return root + QStringLiteral("/7/manifest.json"); }

    // The current time does no harm here: updatedAt is not part of the ZIP bytes, so the same
    // payload gives the same artifact at any moment.
    static QByteArray artifact(const char *payload)
    {
        return StudentKpArtifactStoreService::buildArtifact(
                   {.artifactId = QStringLiteral("x"), .updatedAt = QDateTime::currentDateTimeUtc(), .payload = parsed(payload)})
            .bytes;
    }
};

TEST_F(StudentKpArtifactStore, ArtifactZipIsTheExactStoredLayoutAndReadsBack)
{
    // The time is given one hour ahead of UTC, so that 09:30 has to come out as 08:30 in
    // lastModified below.
    const QDateTime updated(QDate(2025, 3, 1), QTime(9, 30), Qt::OffsetFromUTC, 3600);
    const LocalArtifactBuildResult built = StudentKpArtifactStoreService::buildArtifact(
        {.artifactId = QStringLiteral("  student_kp:7:42:ch1 "),
         .updatedAt = updated,
         .payload = parsed(R"({"b":[1,null,{"z":null,"y":0.5}],"a":"\u00e9\n","n":null})")});

    // The canonical form sorts the keys, drops nulls from objects and from arrays, writes é as raw
    // UTF-8 and keeps the line break as an escape. So "n" and "z" disappear, and [1,null,{...}]
    // shrinks to two elements.
    const QByteArray canonical = QByteArray(R"({"a":")") + "\xc3\xa9" + R"(\n","b":[1,{"y":0.5}]})";
    const QByteArray expected = expectedSingleEntryZip("payload.json", canonical);
    EXPECT_EQ(built.bytes, expected);
    // The container adds 30 bytes of local header, 46 of central header and 22 of closing record,
    // plus the 12 bytes of "payload.json" twice: 98 + 24 = 122.
    EXPECT_EQ(built.bytes.size(), canonical.size() + 122);
    EXPECT_EQ(built.sha256, sha256Hex(expected));
    EXPECT_EQ(built.artifactId, QStringLiteral("student_kp:7:42:ch1"));
    EXPECT_EQ(built.lastModified, QStringLiteral("2025-03-01T08:30:00.000Z"));
    EXPECT_EQ(StudentKpArtifactStoreService::readPayload(built.bytes), parseJson(canonical));

    // The same content with other key orders and with the null elsewhere in the array. Equal bytes
    // mean equal hashes, so a payload that was merely put together in another order does not look
    // changed.
    const LocalArtifactBuildResult reordered = StudentKpArtifactStoreService::buildArtifact(
        {.artifactId = QStringLiteral("student_kp:7:42:ch1"),
         .updatedAt = updated,
         .payload = parsed(R"({"n":null,"a":"\u00e9\n","b":[1,{"y":0.5,"z":null},null]})")});
    EXPECT_EQ(reordered.bytes, built.bytes);
}

TEST_F(StudentKpArtifactStore, StateDigestCountsOnlyLiveItemsAndStorageNamesDropPadding)
{
    // An empty list also gives a full digest with its prefix, so "no artifacts" is a state that
    // can be compared like the others.
    EXPECT_EQ(StudentKpArtifactStoreService::buildState2({}),
              QStringLiteral("artifact_state2_v1:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    const Item live{.artifactId = QStringLiteral(" student_kp:7:42:ch1 "), .sha256 = QStringLiteral("abc ")};
    const QString example =
        QStringLiteral("artifact_state2_v1:02d3ee76bb6d80466cc8f6b3b3ab227342a4ee441822975713f1187c8b4f4602");
    EXPECT_EQ(StudentKpArtifactStoreService::buildState2({live}), example);
    // Three items that must not count surround the live one: a deleted one that still has a hash,
    // one whose hash is blank, and one whose id is blank. The digest has to stay that of the live
    // item alone.
    const QList<Item> withOthers{
        {.artifactId = QStringLiteral("student_kp:7:42:a"), .sha256 = QStringLiteral("d"), .deleted = true},
        live,
        {.artifactId = QStringLiteral("student_kp:7:42:b"), .sha256 = QStringLiteral("  ")},
        {.artifactId = QStringLiteral(" "), .sha256 = QStringLiteral("e")},
    };
    EXPECT_EQ(StudentKpArtifactStoreService::buildState2(withOthers), example);

    EXPECT_EQ(StudentKpArtifactStoreService::storageFileNameForArtifact(QStringLiteral("student_kp:7:42:ch1")),
              QStringLiteral("c3R1ZGVudF9rcDo3OjQyOmNoMQ.zip"));
    // Bytes that give "+", "/" and padding in plain Base64.
    EXPECT_EQ(StudentKpArtifactStoreService::storageFileNameForArtifact(QStringLiteral("?" "?>" "???a")),
              QStringLiteral("Pz8-Pz8_YQ.zip"));
}

TEST_F(StudentKpArtifactStore, PackHoldsArtifactsInIdOrderAndReadsBackPerItem)
{
    // With nothing to pack, neither a file nor the artifacts folder is created.
    EXPECT_TRUE(store.writeArtifactPack({}, kUser).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(artifactsPath()));

    // Listed as c, a, b, but QMap keeps its keys sorted, so the pack numbers its entries by id: a
    // is 0, b is 1, c is 2. The numbers end up in the references, so the order is part of the
    // result.
    const QMap<QString, QByteArray> zips{{QStringLiteral("student_kp:7:42:c"), artifact(R"({"k":"c"})")},
                                         {QStringLiteral("student_kp:7:42:a"), artifact(R"({"k":"a"})")},
                                         {QStringLiteral("student_kp:7:42:b"), artifact(R"({"k":"b"})")}};
    const QMap<QString, QString> references = store.writeArtifactPack(zips, kUser);
    const QString pack = QStringLiteral("batch_1740817800123456.pack.zip");
    EXPECT_EQ(references.value(QStringLiteral("student_kp:7:42:a")), QStringLiteral("@pack:") + pack + QStringLiteral(":0.zip"));
    EXPECT_EQ(references.value(QStringLiteral("student_kp:7:42:b")), QStringLiteral("@pack:") + pack + QStringLiteral(":1.zip"));
    EXPECT_EQ(references.value(QStringLiteral("student_kp:7:42:c")), QStringLiteral("@pack:") + pack + QStringLiteral(":2.zip"));

    ZipReader reader = ZipReader::openFile(artifactsPath(pack));
    ASSERT_EQ(reader.entries().size(), 3);
    EXPECT_EQ(reader.entries()[0].name, QStringLiteral("0.zip"));
    // An entry of a pack is the complete artifact ZIP, byte for byte, so its hash is the same
    // whether it lies in a pack or in a file of its own.
    EXPECT_EQ(reader.read(reader.entries()[0]), zips.value(QStringLiteral("student_kp:7:42:a")));

    QList<Item> items;
    for (auto it = references.cbegin(); it != references.cend(); ++it) {
        items.append({.artifactId = it.key(), .sha256 = QStringLiteral("s"), .storageFile = it.value()});
    }
    EXPECT_EQ(store.readPackedArtifactBytes(items, kUser), zips);
    // The items were appended in key order, so index 2 is the artifact c.
    EXPECT_EQ(store.readArtifactBytes(items[2], kUser), zips.value(QStringLiteral("student_kp:7:42:c")));
    // Spaces around the pack name and around the entry name are ignored when a reference is read.
    const Item spaced{.artifactId = QStringLiteral("student_kp:7:42:a"),
                      .storageFile = QStringLiteral(" @pack: ") + pack + QStringLiteral(" : 0.zip ")};
    EXPECT_EQ(store.readArtifactBytes(spaced, kUser), zips.value(QStringLiteral("student_kp:7:42:a")));
}

// A pack read checks every entry it gives and only those: one damaged
// artifact fails the reads that ask for it, not those of its neighbours.
TEST_F(StudentKpArtifactStore, PackReadsCheckTheEntriesAskedFor)
{
    const QByteArray good = artifact(R"({"k":"good"})");
    // The damaged entry keeps its intact data beside a changed payload. The payload is what gets
    // written, while the checksum still belongs to the data, so reading the entry has to fail.
    test::RawZipEntry damaged = test::rawFile(QStringLiteral("1.zip"), artifact(R"({"k":"damaged"})"));
    damaged.payload = damaged.data;
    (*damaged.payload)[damaged.payload->size() / 2] ^= 0x20;
    // Two entries share the name "2.zip". The expected map below takes "second", so the later one
    // wins.
    test::RawZipEntry again = test::rawFile(QStringLiteral("2.zip"), QByteArray("first"));
    test::writeRawZip(artifactsPath(QStringLiteral("batch_1.pack.zip")),
                      {test::rawFile(QStringLiteral("0.zip"), good), damaged, again,
                       test::rawFile(QStringLiteral("2.zip"), QByteArray("second"))});
    const auto item = [](const char *id, const char *entry) {
        return Item{.artifactId = QLatin1String(id),
                    .sha256 = QStringLiteral("s"),
                    .storageFile = QStringLiteral("@pack:batch_1.pack.zip:") + QLatin1String(entry)};
    };

    const QMap<QString, QByteArray> expected{{QStringLiteral("a"), good}, {QStringLiteral("c"), QByteArray("second")}};
    EXPECT_EQ(store.readPackedArtifactBytes({item("a", "0.zip"), item("c", "2.zip")}, kUser), expected);
    EXPECT_EQ(store.readArtifactBytes(item("a", "0.zip"), kUser), good);
    // The damaged entry is asked for alone and then next to a good one. The second list shows that
    // a single bad entry fails the whole read instead of returning the rest without it.
    for (const QList<Item> &asked : {QList<Item>{item("b", "1.zip")}, QList<Item>{item("a", "0.zip"), item("b", "1.zip")}}) {
        EXPECT_TRUE(errorOf([&] { store.readPackedArtifactBytes(asked, kUser); }).contains(QStringLiteral("checksum mismatch")))
            << asked.size();
    }
}

TEST_F(StudentKpArtifactStore, PacksWrittenInOneMicrosecondGetDistinctNames)
{
    // The clock is not moved between the two calls. The second pack has to step to the next free
    // microsecond, from ...456 to ...457, or it would overwrite the first.
    const auto first = store.writeArtifactPack({{QStringLiteral("a"), QByteArray("one")}}, kUser);
    const auto second = store.writeArtifactPack({{QStringLiteral("a"), QByteArray("two")}}, kUser);
    EXPECT_EQ(first.value(QStringLiteral("a")), QStringLiteral("@pack:batch_1740817800123456.pack.zip:0.zip"));
    EXPECT_EQ(second.value(QStringLiteral("a")), QStringLiteral("@pack:batch_1740817800123457.pack.zip:0.zip"));
    // A second store (another run of the program) with the clock set back.
    StudentKpArtifactStoreService other{{.rootDirectory = root, .nowMicros = [] { return qint64(1740817800123456); }}};
    // This store has not written anything yet and its clock says ...456 again. It can get to
    // ...458 only by looking at the names already on disk, not by remembering what it wrote
    // itself.
    const auto third = other.writeArtifactPack({{QStringLiteral("a"), QByteArray("three")}}, kUser);
    EXPECT_EQ(third.value(QStringLiteral("a")), QStringLiteral("@pack:batch_1740817800123458.pack.zip:0.zip"));
    // The first pack still holds its own bytes, so the references handed out earlier remain good.
    EXPECT_EQ(store.readArtifactBytes({.artifactId = QStringLiteral("a"), .storageFile = first.value(QStringLiteral("a"))}, kUser),
              QByteArray("one"));
}

TEST_F(StudentKpArtifactStore, ReadPayloadRejectsMisplacedWrongAndDamagedPayloads)
{
    QByteArray flipped = artifact(R"({"k":"v"})");
    // 30 bytes of local header and 12 of the name lead to the data; 2 more reach the k in
    // {"k":"v"}. With an X there the text is still valid JSON, so the checksum is the one thing
    // that can reveal the change.
    flipped[30 + 12 + 2] = 'X'; // inside the entry data
    struct Case {
        const char *what;
        QByteArray zip;
        QString error;
    };
    // The error text is a fragment to look for, not the full message, because some messages carry
    // further detail.
    const Case cases[] = {
        {"inside a folder", buildStoredZip({{QStringLiteral("data/payload.json"), QByteArray("{}")}}),
         QStringLiteral("Student artifact payload.json missing.")},
        {"an array", buildStoredZip({{QStringLiteral("payload.json"), QByteArray("[1]")}}),
         QStringLiteral("Student artifact payload must be a JSON object.")},
        {"malformed UTF-8", buildStoredZip({{QStringLiteral("payload.json"), QByteArray("{\"k\":\"\xff\"}")}}),
         QStringLiteral("Invalid JSON")},
        {"a flipped data byte", flipped, QStringLiteral("checksum")},
    };
    for (const Case &c : cases) {
        const QString error = errorOf([&] { StudentKpArtifactStoreService::readPayload(c.zip); });
        EXPECT_TRUE(error.contains(c.error)) << c.what << ": " << error.toStdString();
    }
    // A folder entry in front does no harm and spaces around the entry's name are ignored, in
    // contrast to the first case above, where the payload lies inside a folder.
    const QByteArray backslashed = buildStoredZip({{QStringLiteral("dir/"), QByteArray()},
                                                   {QStringLiteral(" payload.json "), QByteArray(R"({"k":1})")}});
    EXPECT_EQ(StudentKpArtifactStoreService::readPayload(backslashed), parsed(R"({"k":1})"));
}

namespace {

// Same value, same kind of value (unsigned, signed, floating) at every
// level, same key order.
void expectSameJson(const Json &actual, const Json &expected, const std::string &what)
{
    // The type is compared first because text cannot tell it: an unsigned 1 and a signed 1 both
    // print as "1". A failed ASSERT leaves just this call of the helper, so the caller goes on
    // with its next case.
    ASSERT_EQ(actual.type(), expected.type()) << what;
    // The printed text also shows the order of the keys. Once it is equal, both sides have the
    // same number of members, which is what lets the loop below move two iterators in step.
    ASSERT_EQ(actual.dump(), expected.dump()) << what;
    if (expected.is_object()) {
        auto left = actual.begin();
        for (auto right = expected.begin(); right != expected.end(); ++right, ++left) {
            expectSameJson(*left, *right, what + "." + right.key());
        }
    } else if (expected.is_array()) {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            expectSameJson(actual[i], expected[i], what + "[" + std::to_string(i) + "]");
        }
    }
}

} // namespace

TEST_F(StudentKpArtifactStore, ReadPayloadTakesAndRefusesAwkwardPayloadsAsTheFullParserDoes)
{
    // The outer object counts as the first level, so depth - 1 arrays follow: nested(3) is
    // {"k":[[]]}. The cases use it for 256, which the quick reader takes, and 257, which it hands
    // on.
    const auto nested = [](int depth) {
        QByteArray text = "{\"k\":";
        text += QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
        return text;
    };
    struct Case {
        const char *what;
        QByteArray text;
        // False does not mean invalid. Fractions and a surrogate pair are good JSON that is left
        // to the full parser, while a trailing comma is refused by both.
        bool plain; // read by the quick reader rather than handed on
    };
    // The array "[1]" is plain yet no valid payload, so it tests the object check after the quick
    // reader. The case with a NUL gives its length, 7 + 1 + 4 = 12, since the text would otherwise
    // end at the NUL and the junk after it would never be tested.
    const Case cases[] = {
        {"a session with messages",
         R"({"kp_key":"k1","sessions":[{"session_sync_id":"s1","messages":[{"role":"user","content":"hi"}],)"
         R"("control_state_json":{"b":[1,true,false,null],"a":{}}}],"progress":{"lit":true,"lit_percent":40}})",
         true},
        {"whitespace everywhere", " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] , \"b\" : \"\" } \n", true},
        {"short escapes", R"({"a":"q\"b\\s\/b\bf\fn\nr\rt\t"})", true},
        {"\\u escapes", R"({"a":"\u0000\u0041\u00e9\u00E9\u20ac\uFFFF"})", true},
        {"raw UTF-8 of two, three and four bytes and DEL", "{\"a\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}",
         true},
        {"integers at the 64-bit edges",
         R"({"z":0,"nz":-0,"u":18446744073709551615,"s":-9223372036854775808,"n":-12})", true},
        {"nesting at the limit", nested(256), true},
        {"an array", "[1]", true},
        {"unsigned past 64 bits", R"({"a":18446744073709551616})", false},
        {"signed past 64 bits", R"({"a":-9223372036854775809})", false},
        {"fractions and exponents", R"({"a":1.5,"b":1e3,"c":-0.0,"d":2E-2})", false},
        {"a surrogate pair", R"({"a":"\ud83d\ude00"})", false},
        {"a repeated key", R"({"a":1,"b":2,"a":3})", false},
        {"a byte order mark", "\xef\xbb\xbf{\"a\":1}", false},
        {"a NUL byte after the value", QByteArray("{\"a\":1}\0junk", 12), false},
        {"a lone surrogate", R"({"a":"\ud800"})", false},
        {"nesting past the limit", nested(257), false},
        {"a trailing comma", R"({"a":1,})", false},
        {"a trailing comma in an array", R"({"a":[1,]})", false},
        {"a leading zero", R"({"a":01})", false},
        {"a bare minus", R"({"a":-})", false},
        {"a raw tab in a string", "{\"a\":\"x\ty\"}", false},
        {"an unknown escape", R"({"a":"\x"})", false},
        {"a bad \\u digit", R"({"a":"\u12G4"})", false},
        {"an overlong UTF-8 sequence", "{\"a\":\"\xc0\xaf\"}", false},
        {"an encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}", false},
        {"past U+10FFFF", "{\"a\":\"\xf4\x90\x80\x80\"}", false},
        {"a cut UTF-8 sequence", "{\"a\":\"\xe2\x82\"}", false},
        {"a misspelt literal", R"({"a":tru})", false},
        {"a missing colon", R"({"a" 1})", false},
        {"an unquoted key", R"({a:1})", false},
        {"two values", R"({} {})", false},
        {"an unclosed object", R"({"a":1)", false},
        {"an unclosed string", R"({"a":"1)", false},
        {"nothing", "", false},
    };
    // Each case is checked twice: whether the quick reader takes the text, and whether the payload
    // reader ends up with what the full parser gives. The first check matters because a quick
    // reader that refused everything would still pass the second.
    for (const Case &c : cases) {
        EXPECT_EQ(readPlainJson(c.text).has_value(), c.plain) << c.what;
        // What the payload reader made of the same text before it had a quick path.
        QString expectedError;
        std::optional<Json> expected;
        try {
            expected = parseJson(c.text);
            // parseJson accepts an array at the top, while a payload has to be an object. The
            // expectation is therefore turned into the payload reader's own message.
            if (!expected->is_object()) {
                expected.reset();
                expectedError = QStringLiteral("Student artifact payload must be a JSON object.");
            }
        } catch (const CorvidaError &error) {
            expectedError = error.message();
        }
        const QByteArray zip = buildStoredZip({{QStringLiteral("payload.json"), c.text}});
        if (expected) {
            expectSameJson(StudentKpArtifactStoreService::readPayload(zip), *expected, c.what);
        } else {
            // The whole message is compared, so going through the quick reader first must not
            // change what a caller gets to see for a bad payload.
            EXPECT_EQ(errorOf([&] { StudentKpArtifactStoreService::readPayload(zip); }), expectedError) << c.what;
        }
    }
}

TEST_F(StudentKpArtifactStore, ManifestLoadIgnoresOtherUsersAndBlankIdsKeepsLaterDuplicates)
{
    // A missing manifest is a normal start and no error. It reads as empty with the digest of no
    // items, and loading does not create the user's folder.
    const StudentKpArtifactManifest none = store.loadManifest(kUser);
    EXPECT_TRUE(none.items.isEmpty());
    EXPECT_EQ(none.state2, StudentKpArtifactStoreService::buildState2({}));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/7")));

    // A manifest of user 8 in the folder of user 7 counts as empty, so one user's items are not
    // taken for another's.
    test::writeBytes(manifestPath(), R"({"remote_user_id":8,"items":[{"artifact_id":"x"}]})");
    EXPECT_TRUE(store.loadManifest(kUser).items.isEmpty());

    // The id 7.9 is cut to 7 and still belongs to the user. State2 is trimmed but otherwise taken
    // as it stands, not computed from the items. The entries 5 and null and the one with a blank
    // id are skipped.
    test::writeBytes(manifestPath(), R"({"remote_user_id":7.9,"state2":" s ","items":[
        {"artifact_id":" a ","sha256":" 1 ","deleted":"true"},
        {"artifact_id":"  ","sha256":"2"}, 5, null,
        {"artifact_id":"b","sha256":"3","base_sha256":null,"deleted":true},
        {"artifact_id":"a","sha256":"4","deleted":true}]})");
    const StudentKpArtifactManifest loaded = store.loadManifest(kUser);
    EXPECT_EQ(loaded.remoteUserId, kUser);
    EXPECT_EQ(loaded.state2, QStringLiteral("s"));
    EXPECT_EQ(loaded.updatedAt, QString());
    EXPECT_EQ(loaded.items.keys(), QStringList({QStringLiteral("a"), QStringLiteral("b")}));
    // Both " a " and "a" name the same item after trimming, and the later entry replaces the
    // earlier one whole: the hash is "4", with nothing left of the first.
    EXPECT_EQ(loaded.items.value(QStringLiteral("a")),
              (Item{.artifactId = QStringLiteral("a"), .sha256 = QStringLiteral("4"), .deleted = true}));
    EXPECT_EQ(loaded.items.value(QStringLiteral("b")).baseSha256, QString());

    // A known field with the wrong type fails the whole load, unlike a list entry that is no
    // object, which is passed over above. The number 5 is skipped as an item but refused as a
    // hash.
    for (const char *wrong : {R"({"remote_user_id":"7"})", R"({"remote_user_id":7,"state2":1})",
                              R"({"remote_user_id":7,"items":[{"artifact_id":"a","sha256":5}]})", "[1]"}) {
        test::writeBytes(manifestPath(), wrong);
        EXPECT_THROW(store.loadManifest(kUser), JsonReadError) << wrong;
    }
}

TEST_F(StudentKpArtifactStore, SavedManifestHasFixedKeyOrderSortedItemsAndFreshDigest)
{
    // Three things are put in for saving to set right: a stale digest, items inserted with b
    // before a, and an item without an id, which must not reach the file.
    StudentKpArtifactManifest manifest = StudentKpArtifactManifest::empty(kUser);
    manifest.state2 = QStringLiteral("stale");
    manifest.items.insert(QStringLiteral("b"), {.artifactId = QStringLiteral("b"), .sha256 = QStringLiteral("2"),
                                                .baseSha256 = QStringLiteral("1"), .lastModified = QStringLiteral("t"),
                                                .storageFile = QStringLiteral("Yg.zip")});
    manifest.items.insert(QStringLiteral("a"), {.artifactId = QStringLiteral("a"), .sha256 = QStringLiteral("3"),
                                                .deleted = true});
    manifest.items.insert(QStringLiteral("empty"), {.artifactId = QString(), .sha256 = QStringLiteral("4")});
    store.saveManifest(manifest);

    const StudentKpArtifactManifest saved = store.loadManifest(kUser);
    // Only b goes into the expected digest, because a is marked as deleted. The deleted item still
    // has to be in the file, so that the deletion itself is not forgotten.
    EXPECT_EQ(saved.state2, StudentKpArtifactStoreService::buildState2({manifest.items.value(QStringLiteral("b"))}));
    EXPECT_EQ(saved.items.keys(), QStringList({QStringLiteral("a"), QStringLiteral("b")}));
    // The text is spelled out because the order of the keys is part of the format. State2 and
    // updated_at are taken from the loaded manifest, as saving sets them itself.
    const QByteArray expected =
        R"({"remote_user_id":7,"state2":")" + saved.state2.toUtf8() + R"(","updated_at":")" + saved.updatedAt.toUtf8() +
        R"(","items":[{"artifact_id":"a","sha256":"3","base_sha256":"","last_modified":"","storage_file":"","deleted":true},)"
        R"({"artifact_id":"b","sha256":"2","base_sha256":"1","last_modified":"t","storage_file":"Yg.zip","deleted":false}]})";
    EXPECT_EQ(test::readBytes(manifestPath()), expected);
    EXPECT_TRUE(saved.updatedAt.endsWith(u'Z'));
}

TEST_F(StudentKpArtifactStore, SavedManifestTextIsTheJsonWritersForEveryKindOfCharacter)
{
    // The manifest's text is written by hand; it must stay what the JSON
    // writer gives, escapes and all.
    const QString texts[] = {
        QStringLiteral("quote \" backslash \\ slash /"),
        QString::fromUtf8("\b\f\n\r\t \x01\x1f\x7f end"),
        QString(QChar(0)) + QStringLiteral("nul"),
        QString::fromUtf8("\u7b97\u672f \U0001F600 \u00e9"),
        QString(QChar(0xD800)) + QStringLiteral("lone surrogate"),
        QStringLiteral("  padded  "),
    };
    StudentKpArtifactManifest manifest = StudentKpArtifactManifest::empty(kUser);
    for (const QString &text : texts) {
        const QString id = QStringLiteral("id ") + text;
        // Each text goes into all the string fields, the id included, so an escape missed in a
        // single field shows. The deleted mark follows the length of the text.
        manifest.items.insert(id, {.artifactId = id, .sha256 = text, .baseSha256 = text, .lastModified = text,
                                   .storageFile = text, .deleted = text.size() % 2 == 0});
    }
    // The negative id is there for the comparison of the two writers alone, to cover the sign; the
    // proper id is put back before saving, as it chooses the folder.
    manifest.remoteUserId = -kUser;
    EXPECT_EQ(manifest.toJsonUtf8(), dumpJsonUtf8(manifest.toJson()));
    manifest.remoteUserId = kUser;
    store.saveManifest(manifest);
    const StudentKpArtifactManifest saved = store.loadManifest(kUser);
    // Saving sets the digest and the time, so those come from the loaded manifest. The items come
    // from the original, because loading trims ids, while the file is expected to hold the padded
    // texts as they were given.
    EXPECT_EQ(test::readBytes(manifestPath()), dumpJsonUtf8(saved.copyWith({.items = manifest.items}).toJson()));
    const StudentKpArtifactManifest empty = StudentKpArtifactManifest::empty(kUser);
    EXPECT_EQ(empty.toJsonUtf8(), dumpJsonUtf8(empty.toJson()));
}

TEST_F(StudentKpArtifactStore, SavingHandsBackTheManifestAsLoadedAndTheDigestOfItsItems)
{
    // Callers take the saved manifest instead of loading it again, so it
    // must be what loading gives, and its digest the one of the general
    // route, for plain manifests and for each awkward item among plain ones.
    const QString sha = QStringLiteral("ab").repeated(32);
    // An item as the program itself would make it, with a hash of 64 characters and a storage name
    // derived from the id.
    const auto plainItem = [&](const QString &id) {
        return Item{.artifactId = id, .sha256 = sha, .baseSha256 = sha, .lastModified = QStringLiteral("2026-01-02T03:04:05.000Z"),
                    .storageFile = StudentKpArtifactStoreService::storageFileNameForArtifact(id)};
    };
    // The map key is kept apart from the item, since one case files an item under a key that is
    // not its id and another under a key that sorts differently from its id.
    struct Case {
        const char *name;
        QString key;
        Item item;
    };
    const QString lone = QString(QChar(0xDC00)) + QStringLiteral("lone");
    const std::vector<Case> cases = {
        {"plain", QStringLiteral("student_kp:7:1:m"), plainItem(QStringLiteral("student_kp:7:1:m"))},
        {"deletion mark", QStringLiteral("student_kp:7:1:m"),
         {.artifactId = QStringLiteral("student_kp:7:1:m"), .baseSha256 = sha, .deleted = true}},
        {"no hash", QStringLiteral("student_kp:7:1:m"), {.artifactId = QStringLiteral("student_kp:7:1:m")}},
        {"padded id", QStringLiteral(" student_kp:7:1:m "), plainItem(QStringLiteral(" student_kp:7:1:m "))},
        {"tab-padded hash", QStringLiteral("student_kp:7:1:m"),
         {.artifactId = QStringLiteral("student_kp:7:1:m"), .sha256 = sha + QLatin1Char('\t')}},
        {"blank hash", QStringLiteral("student_kp:7:1:m"), {.artifactId = QStringLiteral("student_kp:7:1:m"), .sha256 = QStringLiteral("  ")}},
        {"padded texts", QStringLiteral("student_kp:7:1:m"),
         {.artifactId = QStringLiteral("student_kp:7:1:m"), .sha256 = QStringLiteral(" 1"), .baseSha256 = QStringLiteral("2 "),
          .lastModified = QStringLiteral(" t "), .storageFile = QString::fromUtf8("f\u00a0")}},
        {"key other than the id", QStringLiteral("student_kp:7:9:zz"), plainItem(QStringLiteral("student_kp:7:1:m"))},
        {"id sorting first", QStringLiteral("student_kp:7:1:m"), plainItem(QStringLiteral("a"))},
        {"bar and quote", QStringLiteral("student_kp:7:1:m|\""), plainItem(QStringLiteral("student_kp:7:1:m|\""))},
        {"non-ASCII", QString::fromUtf8("student_kp:7:1:\u7b97\U0001F600"), plainItem(QString::fromUtf8("student_kp:7:1:\u7b97\U0001F600"))},
        {"lone surrogate", QStringLiteral("student_kp:7:1:m") + lone, plainItem(QStringLiteral("student_kp:7:1:m") + lone)},
    };
    for (const Case &c : cases) {
        StudentKpArtifactManifest manifest = StudentKpArtifactManifest::empty(kUser);
        // The awkward item is put among ordinary ones: a key ending in "m" falls between b and y.
        // This shows that one special item does not spoil how its neighbours are written or
        // counted.
        for (const char *key : {"student_kp:7:1:a", "student_kp:7:1:b", "student_kp:7:1:y", "student_kp:7:1:z"}) {
            manifest.items.insert(QString::fromLatin1(key), plainItem(QString::fromLatin1(key)));
        }
        manifest.items.insert(c.key, c.item);
        const StudentKpArtifactManifest saved = store.saveManifest(manifest);
        const StudentKpArtifactManifest loaded = store.loadManifest(kUser);
        EXPECT_EQ(saved, loaded) << c.name;
        // The digest is computed anew from the items as they were before saving. It has to match
        // even for padded ids and hashes, so trimming must have the same effect on both routes.
        EXPECT_EQ(loaded.state2, StudentKpArtifactStoreService::buildState2(manifest.items.values())) << c.name;
    }
}

TEST_F(StudentKpArtifactStore, SavingRemovesPacksNoItemRefersToButKeepsSingleFiles)
{
    // Two packs are written with the clock moved on between them, but the manifest will name just
    // the first. The second, ...457, is the one that saving has to remove.
    const auto kept = store.writeArtifactPack({{QStringLiteral("a"), QByteArray("a")}}, kUser);
    ++clockMicros;
    store.writeArtifactPack({{QStringLiteral("b"), QByteArray("b")}}, kUser);
    store.writeArtifactBytes("single", kUser, QStringLiteral("Yw.zip"));
    // Two things that look like packs but must survive: a pack file one level further down, and a
    // folder whose name ends like a pack's. The cleanup deals with files directly inside the
    // artifacts folder.
    QDir().mkpath(artifactsPath(QStringLiteral("nested")));
    test::writeBytes(artifactsPath(QStringLiteral("nested/old.pack.zip")), "old");
    QDir().mkpath(artifactsPath(QStringLiteral("folder.pack.zip")));

    StudentKpArtifactManifest manifest = StudentKpArtifactManifest::empty(kUser);
    manifest.items.insert(QStringLiteral("a"), {.artifactId = QStringLiteral("a"), .sha256 = QStringLiteral("1"),
                                                .storageFile = kept.value(QStringLiteral("a"))});
    store.saveManifest(manifest);

    // "Yw.zip" stays although no item refers to it. Single files are not cleaned up by saving, so
    // whoever drops such an item has to delete its file as well.
    QStringList files = QDir(artifactsPath()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files, QStringList({QStringLiteral("Yw.zip"), QStringLiteral("batch_1740817800123456.pack.zip")}));
    EXPECT_TRUE(QFileInfo::exists(artifactsPath(QStringLiteral("nested/old.pack.zip"))));
    EXPECT_TRUE(QFileInfo(artifactsPath(QStringLiteral("folder.pack.zip"))).isDir());

    // A single artifact file is deleted through its own call; a pack reference is left alone.
    store.deleteArtifactFile(kUser, QStringLiteral(" Yw.zip "));
    store.deleteArtifactFile(kUser, kept.value(QStringLiteral("a")));
    // A blank name does nothing. Joined to the folder's path it would name the artifacts folder
    // itself.
    store.deleteArtifactFile(kUser, QStringLiteral("  "));
    files = QDir(artifactsPath()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files, QStringList({QStringLiteral("batch_1740817800123456.pack.zip")}));
}

TEST_F(StudentKpArtifactStore, PackReferencesFailWhenMalformedAndMissingBytesAreAbsent)
{
    const auto references = store.writeArtifactPack({{QStringLiteral("a"), QByteArray("a")}}, kUser);
    const QString invalid = QStringLiteral("Packed student artifact storage reference is invalid.");
    // The references lack the entry name, the pack name or the second colon, or have a blank pack
    // name. Reading and deleting both refuse them, so a broken reference is not mistaken for the
    // name of a single file.
    for (const QString &reference : {QStringLiteral("@pack:b.pack.zip:"), QStringLiteral("@pack::2.zip"),
                                     QStringLiteral("@pack:nocolon"), QStringLiteral("@pack: :1.zip")}) {
        const Item item{.artifactId = QStringLiteral("a"), .storageFile = reference};
        EXPECT_EQ(errorOf([&] { store.readArtifactBytes(item, kUser); }), invalid) << reference.toStdString();
        EXPECT_EQ(errorOf([&] { store.deleteArtifactFile(kUser, reference); }), invalid) << reference.toStdString();
    }

    // A pack or a single file that is gone reads as absent, not as an error, so the caller can
    // treat the artifact as one it does not have.
    const Item gonePack{.artifactId = QStringLiteral("a"), .storageFile = QStringLiteral("@pack:gone.pack.zip:0.zip")};
    EXPECT_EQ(store.readArtifactBytes(gonePack, kUser), std::nullopt);
    EXPECT_EQ(store.readArtifactBytes({.artifactId = QStringLiteral("a"), .storageFile = QStringLiteral("gone.zip")}, kUser),
              std::nullopt);
    // The bytes do exist in the pack here; the deletion mark alone makes the item read as absent.
    EXPECT_EQ(store.readArtifactBytes({.artifactId = QStringLiteral("a"), .storageFile = references.value(QStringLiteral("a")),
                                       .deleted = true},
                                      kUser),
              std::nullopt);
    EXPECT_TRUE(store.readPackedArtifactBytes({gonePack}, kUser).isEmpty());

    // Split at the colons, the reference "@pack:NAME:0.zip" has the pack's name as its field 1,
    // counted from 0.
    const QString packName = references.value(QStringLiteral("a")).section(u':', 1, 1);
    const Item noEntry{.artifactId = QStringLiteral("student_kp:7:42:z"),
                       .storageFile = QStringLiteral("@pack:") + packName + QStringLiteral(":5.zip")};
    // The pack is there but has no entry 5. Unlike a missing pack this is an error, because pack
    // and manifest then contradict each other.
    EXPECT_EQ(errorOf([&] { store.readArtifactBytes(noEntry, kUser); }),
              QStringLiteral("Packed student artifact entry missing for student_kp:7:42:z."));
}

TEST_F(StudentKpArtifactStore, CutoverMarkerAndClearsRemoveWhatTheyName)
{
    EXPECT_FALSE(store.isCutoverInitialized());
    // The marker lies in the store's root and not in a user's folder. That is why clearing user 7
    // below leaves it in place, while clearing everything takes it away.
    store.markCutoverInitialized();
    EXPECT_TRUE(store.isCutoverInitialized());
    const Json marker = parseJson(test::readBytes(root + QStringLiteral("/cutover_initialized.json")));
    ASSERT_EQ(marker.size(), 1u);
    EXPECT_TRUE(json::requireString(marker, "initialized_at").endsWith(u'Z'));

    store.writeArtifactBytes("x", kUser, QStringLiteral("x.zip"));
    // A second user gives the first clearing something it must not touch and the second clearing
    // something it must remove.
    store.writeArtifactBytes("y", 8, QStringLiteral("y.zip"));
    store.clearUserArtifacts(kUser);
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/7")));
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/8/artifacts/y.zip")));
    EXPECT_TRUE(store.isCutoverInitialized());

    store.clearAllArtifacts();
    EXPECT_FALSE(store.isCutoverInitialized());
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/8")));
}

} // namespace
