/*
 * Checks the two hashes of a course bundle, and the reading, writing and cloning of its prompt
 * metadata, by running the service on small archives built for each test. The semantic hash is
 * first compared with a byte stream put together by hand, then with variations that must or must
 * not change it. The clone tests tie writing to hashing: a clone has to hash like its source does
 * with the same document passed as override. Failures are compared by message through errorOf,
 * which gives "<no error>" when the call succeeds.
 */
#include "services/course/course_bundle_service.h"

#include "bundle_test_support.h"
#include "support/hostile_inputs.h"

#include "common/hashing.h"
#include "common/legacy_brand.h"
#include "platform/standard_folders.h"

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test;
using namespace corvida::test::bundles;

namespace {

// Keys are sorted, there is no white space, and the three lists are present though empty. The hash
// tests feed these bytes for a bundle without metadata, so a change to the canonical form shows up
// here first.
const QByteArray kEmptyMetadataCanonical =
    R"({"prompt_templates":[],"schema":"corvida_prompt_bundle_v1","student_pass_configs":[],"student_prompt_profiles":[]})";

// Without an override the service hashes the metadata entry found in the bundle; with one, the
// given document takes that entry's place. Each call uses a new service, so no result can depend
// on an earlier call.
QString semanticHash(const QString &bundle, std::optional<Json> override = std::nullopt)
{
    CourseBundleService service;
    return test::run(service.computeBundleSemanticHashFromBundle(bundle, std::move(override)));
}

// Parses the text anew on each call, so a test may edit its copy freely. Several values are there
// for the edits below: the second template's content ends in a space, the first template has
// teacher scope and a null user id, and the pass config mixes the integer 1 with 1.0. The edits
// address items by index, so the order of the lists matters too.
Json baseMetadata()
{
    return Json::parse(R"({
        "schema": "corvida_prompt_bundle_v1",
        "remote_course_id": 5,
        "teacher_username": "teacher",
        "generated_at": "2024-05-01T08:30:00.000Z",
        "prompt_templates": [
            {"prompt_name": "learn", "scope": "teacher", "content": "Teach {{kp_title}}",
             "student_remote_user_id": null, "student_username": null, "created_at": "2024-05-01T08:30:00.000Z"},
            {"prompt_name": "review", "scope": "student_course", "content": "Review ",
             "student_remote_user_id": 7, "student_username": "sam", "created_at": "2024-05-01T08:30:00.000Z"}
        ],
        "student_prompt_profiles": [
            {"scope": "course", "student_remote_user_id": null, "student_username": null, "grade_level": "5",
             "reading_level": null, "preferred_language": "en", "interests": null, "preferred_tone": null,
             "preferred_pace": null, "preferred_format": null, "support_notes": null,
             "created_at": "2024-05-01T08:30:00.000Z", "updated_at": "2024-05-01T08:30:00.000Z"}
        ],
        "student_pass_configs": [
            {"student_remote_user_id": 7, "student_username": "sam", "easy_weight": 0.25, "medium_weight": 0.5,
             "hard_weight": 1, "pass_threshold": 1.0, "created_at": "2024-05-01T08:30:00.000Z",
             "updated_at": "2024-05-01T08:30:00.000Z"}
        ]
    })");
}

} // namespace

// The expected stream is in byte order of the paths, not in archive order: '1' (0x31) comes before
// '_' (0x5F), which comes before 'c' (0x63). The archive stores contents.txt first, and its hash
// must still start with 1_lecture.txt. The metadata path is fed although the bundle has no such
// entry.
TEST(CourseBundleHash, SemanticHashFollowsTheWorkedExample)
{
    const QString bundle = makeZip(QStringLiteral("example.zip"),
                                   {{QStringLiteral("contents.txt"), "1 A"}, {QStringLiteral("1_lecture.txt"), "L"}});
    QByteArray fed;
    // A zero byte closes both the path and the content, so that moving a character across a
    // boundary changes the stream: path "a" with content "bc" and path "ab" with content "c" would
    // otherwise feed the same bytes.
    const auto feed = [&fed](const QByteArray &path, const QByteArray &bytes) {
        fed += path;
        fed += '\0';
        fed += bytes;
        fed += '\0';
    };
    feed("1_lecture.txt", "L");
    feed("_corvida/prompt_bundle.json", kEmptyMetadataCanonical);
    feed("contents.txt", "1 A");
    EXPECT_EQ(semanticHash(bundle), sha256Hex(fed));
    CourseBundleService service;
    EXPECT_EQ(test::run(service.computeBundleSemanticHash(bundle)), sha256Hex(fed));
    // The byte hash covers the archive file exactly as it lies on disk, so it needs no knowledge
    // of the entries.
    EXPECT_EQ(test::run(service.computeBundleByteHash(bundle)), sha256Hex(readBytes(bundle)));
}

// The variants change entry order, the packing argument and the time stamp, or add folder entries
// and a __MACOSX file. None of these is course content, so the semantic hash has to stay the same.
TEST(CourseBundleHash, SemanticHashIgnoresHowTheZipWasMade)
{
    const QString base = makeZip(QStringLiteral("base.zip"),
                                 {{QStringLiteral("contents.txt"), "1 A"}, {QStringLiteral("1_lecture.txt"), "L"}});
    const QString reordered = makeZip(QStringLiteral("reordered.zip"),
                                      {{QStringLiteral("1_lecture.txt"), "L"}, {QStringLiteral("contents.txt"), "1 A"}}, 0);
    const QString otherTime = makeZip(QStringLiteral("time.zip"),
                                      {{QStringLiteral("contents.txt"), "1 A"}, {QStringLiteral("1_lecture.txt"), "L"}}, 9,
                                      QDateTime(QDate(2020, 6, 7), QTime(1, 2, 4)));
    const QString withFolders = makeZip(QStringLiteral("folders.zip"), {{QStringLiteral("prompts/"), {}},
                                                                        {QStringLiteral("contents.txt"), "1 A"},
                                                                        {QStringLiteral("1/"), {}},
                                                                        {QStringLiteral("1_lecture.txt"), "L"},
                                                                        {QStringLiteral("__MACOSX/._x"), "apple"}});
    const QString changed = makeZip(QStringLiteral("changed.zip"),
                                    {{QStringLiteral("contents.txt"), "1 A"}, {QStringLiteral("1_lecture.txt"), "L!"}});
    CourseBundleService service;
    const QString expected = semanticHash(base);
    // Four distinct byte hashes prove that the four archives really differ as files. If two were
    // identical, their equal semantic hashes would show nothing.
    QSet<QString> byteHashes;
    for (const QString &bundle : {base, reordered, otherTime, withFolders}) {
        EXPECT_EQ(semanticHash(bundle), expected) << bundle.toStdString();
        byteHashes.insert(test::run(service.computeBundleByteHash(bundle)));
    }
    EXPECT_EQ(byteHashes.size(), 4);
    // The counterpart of the loop: one more character in a lecture must be noticed, so the equal
    // hashes above cannot come from content being ignored.
    EXPECT_NE(semanticHash(changed), expected);
}

// Three ways to have no metadata must give one hash: no entry, an entry with nothing of use in it,
// and an empty document passed as override.
TEST(CourseBundleHash, MissingMetadataHashesAsTheEmptyDocument)
{
    const FileList course = {{QStringLiteral("contents.txt"), "1 A"}, {QStringLiteral("1_lecture.txt"), "L"}};
    const QString without = makeZip(QStringLiteral("without.zip"), course);
    FileList withEmpty = course;
    // This entry leaves out both student lists and carries a generated_at. It still matches the
    // empty document, so absent lists count as empty ones and the time does not reach the hash.
    withEmpty.append({QStringLiteral("_corvida/prompt_bundle.json"),
                      R"({"schema":"corvida_prompt_bundle_v1","prompt_templates":[],"generated_at":"now"})"});
    const QString empty = makeZip(QStringLiteral("empty.zip"), withEmpty);
    FileList withReal = course;
    withReal.append({QStringLiteral("_corvida/prompt_bundle.json"), dumpJsonUtf8(baseMetadata())});
    const QString real = makeZip(QStringLiteral("real.zip"), withReal);

    const Json emptyDocument = Json::parse(kEmptyMetadataCanonical.constData());
    const QString expected = semanticHash(without);
    EXPECT_EQ(semanticHash(empty), expected);
    EXPECT_EQ(semanticHash(without, emptyDocument), expected);
    EXPECT_EQ(semanticHash(real, emptyDocument), expected) << "an override stands in for the bundle's entry";
    EXPECT_NE(semanticHash(real), expected);
    // The same document gives the same hash whether it is stored in the bundle or handed in, so a
    // caller can work out the hash of a planned bundle before writing it.
    EXPECT_EQ(semanticHash(real), semanticHash(without, baseMetadata()));
}

// Each case edits a fresh copy of the base document, and its flag says whether the hash must
// survive the edit. Cases marked true describe what the hash drops or evens out; cases marked
// false guard against evening out too much.
TEST(CourseBundleHash, MetadataHashKeepsOnlyWhatChangesTutoring)
{
    const QString bundle = makeZip(QStringLiteral("course.zip"),
                                   {{QStringLiteral("contents.txt"), "1 A"}, {QStringLiteral("1_lecture.txt"), "L"}});
    const QString base = semanticHash(bundle, baseMetadata());
    using Edit = std::function<void(Json &)>;
    const struct {
        const char *what;
        Edit edit;
        bool same;
    } cases[] = {
        {"who and when", [](Json &d) {
             // These edits reach the top level, list items and a nested generated_at, because such
             // fields have to be dropped at the depth where they occur and not just at the top.
             d["generated_at"] = "later";
             d["remote_course_id"] = 99;
             d["teacher_username"] = "someone";
             d["prompt_templates"][1]["student_username"] = "other";
             d["prompt_templates"][1]["created_at"] = "2030-01-01T00:00:00.000Z";
             d["student_prompt_profiles"][0]["updated_at"] = "x";
             d["student_pass_configs"][0]["generated_at"] = "nested";
         }, true},
        {"list order", [](Json &d) {
             // Swapping the two templates changes nothing, so the hash cannot depend on the order
             // in which a list was exported.
             std::swap(d["prompt_templates"][0], d["prompt_templates"][1]);
         }, true},
        {"legacy schema id", [](Json &d) { d["schema"] = toStd(buildLegacyPromptBundleSchema()); }, true},
        {"legacy student scope", [](Json &d) { d["prompt_templates"][1]["scope"] = "student"; }, true},
        {"trimmed names and scopes", [](Json &d) {
             d["prompt_templates"][0]["prompt_name"] = " learn ";
             d["prompt_templates"][0]["scope"] = "teacher\t";
         }, true},
        {"integral weights", [](Json &d) {
             // Swaps the two spellings in the base document: 1 becomes 1.0 and 1.0 becomes 1.
             // Whole numbers have to be written in one form before hashing, while 0.75 in a later
             // case must keep its fraction.
             d["student_pass_configs"][0]["hard_weight"] = 1.0;
             d["student_pass_configs"][0]["pass_threshold"] = 1;
         }, true},
        {"user id 7.9 is 7", [](Json &d) { d["student_pass_configs"][0]["student_remote_user_id"] = 7.9; }, true},
        {"teacher scope drops the user id", [](Json &d) { d["prompt_templates"][0]["student_remote_user_id"] = 42; }, true},
        {"pass configs without a valid user id are dropped", [](Json &d) {
             // A user id counts only as a positive number: the text "7", 0, -3 and null each cause
             // the whole item to be dropped. The easy_weight of 9 is there so that an item kept by
             // mistake would alter the hash.
             for (const Json &id : {Json("7"), Json(0), Json(-3), Json(nullptr)}) {
                 d["student_pass_configs"].push_back({{"student_remote_user_id", id}, {"easy_weight", 9}});
             }
         }, true},
        {"items that are not objects or lack a name are dropped", [](Json &d) {
             // The added templates are a bare string, one with an empty name, and one with a
             // proper name whose content is the number 5 instead of text. The added profile has a
             // scope of one space, which is empty once trimmed. All four have to vanish from the
             // hashed form.
             d["prompt_templates"].push_back("text");
             d["prompt_templates"].push_back({{"prompt_name", ""}, {"scope", "teacher"}, {"content", "x"}});
             d["prompt_templates"].push_back({{"prompt_name", "learn"}, {"scope", "teacher"}, {"content", 5}});
             d["student_prompt_profiles"].push_back({{"scope", " "}, {"grade_level", "9"}});
         }, true},
        {"weight 0.75 stays 0.75", [](Json &d) { d["student_pass_configs"][0]["easy_weight"] = 0.75; }, false},
        {"content is not trimmed", [](Json &d) { d["prompt_templates"][1]["content"] = "Review"; }, false},
        {"profile field", [](Json &d) { d["student_prompt_profiles"][0]["interests"] = "chess"; }, false},
        {"another student", [](Json &d) { d["prompt_templates"][1]["student_remote_user_id"] = 8; }, false},
        {"unsupported schema is hashed as it is", [](Json &d) { d["schema"] = "corvida_prompt_bundle_v2"; }, false},
    };
    for (const auto &c : cases) {
        Json document = baseMetadata();
        c.edit(document);
        // Comparing the equality itself with the flag lets one line check both directions, and the
        // case's label tells which edit failed.
        EXPECT_EQ(semanticHash(bundle, document) == base, c.same) << c.what;
    }
}

// The two bundles differ in the metadata entry's path, its schema id and its dump layout, and the
// current one also spells its path with a backslash. Equal hashes mean that the entry is fed under
// one fixed path in canonical form, whatever it was called in the archive.
TEST(CourseBundleHash, LegacyEntryHashesLikeTheCurrentOne)
{
    const FileList course = {{QStringLiteral("contents.txt"), "1 A"}, {QStringLiteral("1_lecture.txt"), "L"}};
    Json legacyDocument = baseMetadata();
    legacyDocument["schema"] = toStd(buildLegacyPromptBundleSchema());
    FileList legacy = course;
    legacy.append({buildLegacyPromptMetadataEntryPath(), dumpJsonUtf8(legacyDocument)});
    FileList current = course;
    current.append({QStringLiteral("_corvida\\prompt_bundle.json"), dumpJsonUtf8(baseMetadata(), 2)});
    EXPECT_EQ(semanticHash(makeZip(QStringLiteral("legacy.zip"), legacy)),
              semanticHash(makeZip(QStringLiteral("current.zip"), current)));
}

// The written form is less strict than the hashed one. It keeps remote_course_id and the user id
// 42 under teacher scope, both of which the hash ignores, and it adds no missing lists. It does
// sort keys, trim and update the schema id, turn 5.0 into 5 while 2.5 stays, and remove
// generated_at at any depth.
TEST(CourseBundleHash, WrittenEntryIsCanonicalAndKeepsEveryFieldButGeneratedAt)
{
    EXPECT_EQ(CourseBundleService::normalizePromptMetadataJson(Json::parse(kEmptyMetadataCanonical.constData())),
              kEmptyMetadataCanonical);
    const Json document = Json::parse(R"({
        "schema": " )" + buildLegacyPromptBundleSchema().toStdString() + R"( ",
        "generated_at": "drop me",
        "remote_course_id": 5.0,
        "prompt_templates": [{"scope": "teacher", "student_remote_user_id": 42, "content": "a\"b",
                              "nested": {"generated_at": 1, "keep": 2.5}}]
    })");
    EXPECT_EQ(CourseBundleService::normalizePromptMetadataJson(document),
              QByteArray(R"({"prompt_templates":[{"content":"a\"b","nested":{"keep":2.5},"scope":"teacher",)"
                         R"("student_remote_user_id":42}],"remote_course_id":5,"schema":"corvida_prompt_bundle_v1"})"));
}

// The source holds a current and a legacy metadata entry, a folder entry, a backslash name and a
// __MACOSX file. The clone drops both old metadata entries and the folder entry, turns backslashes
// into slashes, keeps the remaining files in their order and appends the new metadata at the end.
TEST(CourseBundleHash, CloneHoldsOneCurrentMetadataEntryLast)
{
    const QString source = makeRawZip(QStringLiteral("source.zip"), {
        rawFile(QStringLiteral("_corvida/prompt_bundle.json"), R"({"schema":"corvida_prompt_bundle_v1"})"),
        rawDirectory(QStringLiteral("Algebra/")),
        rawFile(QStringLiteral("Algebra/contents.txt"), "1 A"),
        rawFile(buildLegacyPromptMetadataEntryPath(), R"({"schema":"x"})"),
        rawFile(QStringLiteral("Algebra\\1\\lecture.txt"), "L"),
        rawFile(QStringLiteral("__MACOSX/Algebra/._contents.txt"), "apple"),
    });
    CourseBundleService service;
    const Json document = baseMetadata();
    const QString clone = test::run(service.cloneBundleWithPromptMetadata(QStringLiteral("Algebra 2"), document, source));
    EXPECT_TRUE(clone.startsWith(StandardFolders::temporary() + QStringLiteral("/bundle_Algebra_2_")));

    ZipReader reader = ZipReader::openFile(clone);
    QStringList names;
    for (const ZipEntryInfo &entry : reader.entries()) {
        names.append(entry.name);
        // Method 8 is deflate in the zip format. Both checks run for every entry, so copied
        // entries are held to the same form as the new one.
        EXPECT_EQ(entry.method, 8);
        EXPECT_EQ(entry.unixPermissions(), 0644u);
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("Algebra/contents.txt"), QStringLiteral("Algebra/1/lecture.txt"),
                                  QStringLiteral("__MACOSX/Algebra/._contents.txt"),
                                  QStringLiteral("_corvida/prompt_bundle.json")}));
    EXPECT_EQ(reader.read(reader.entries().last()), CourseBundleService::normalizePromptMetadataJson(document));
    reader.close();

    const std::optional<Json> read = test::run(service.readPromptMetadataFromBundleFile(clone));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(dumpJsonUtf8(*read), CourseBundleService::normalizePromptMetadataJson(document));
    // Ties the two calls together: the hash worked out from the source and the planned document is
    // the one the finished clone really has.
    EXPECT_EQ(semanticHash(clone), semanticHash(source, document));
}

// Whatever the reason for a refusal, no clone may stay in the temporary folder, where a later step
// could take it for a finished bundle.
TEST(CourseBundleHash, CloneFailuresLeaveNoTarget)
{
    CourseBundleService service;
    const QString missingLecture =
        makeZip(QStringLiteral("incomplete.zip"), {{QStringLiteral("contents.txt"), "1 A\n2 B"}, {QStringLiteral("1_lecture.txt"), "L"}});
    EXPECT_EQ(errorOf([&] {
                  test::run(service.cloneBundleWithPromptMetadata(QStringLiteral("c"), baseMetadata(), missingLecture));
              }),
              QStringLiteral("Bundle is missing lecture files for ids: 2"));
    RawZipEntry encrypted = rawFile(QStringLiteral("1_lecture.txt"), "L");
    // Bit 0 of a zip entry's flags marks it as encrypted. The stored bytes are still plain here,
    // so the refusal comes from the flag alone.
    encrypted.flags |= 0x0001;
    const QString locked = makeRawZip(QStringLiteral("locked.zip"), {rawFile(QStringLiteral("contents.txt"), "1 A"), encrypted});
    EXPECT_EQ(errorOf([&] { test::run(service.cloneBundleWithPromptMetadata(QStringLiteral("c"), baseMetadata(), locked)); }),
              QStringLiteral("Unsupported archive entry content type."));
    EXPECT_EQ(errorOf([&] { test::run(service.computeBundleSemanticHash(locked)); }),
              QStringLiteral("Unsupported archive entry content type."));
    Json binary = baseMetadata();
    // A binary value has no JSON text form. The bundle used here also lacks a lecture, yet the
    // metadata error is the one reported, so the document is converted before the lectures are
    // checked.
    binary["blob"] = Json::binary({1, 2, 3});
    EXPECT_EQ(errorOf([&] { test::run(service.cloneBundleWithPromptMetadata(QStringLiteral("c"), binary, missingLecture)); }),
              QStringLiteral("Unsupported prompt metadata value type: binary"));
    EXPECT_TRUE(QDir(StandardFolders::temporary()).entryList(QDir::Files).isEmpty());

    const QString missing = pathIn(QStringLiteral("missing.zip"));
    const QString notFound = QStringLiteral("Bundle file not found: ") + missing;
    EXPECT_EQ(errorOf([&] { test::run(service.cloneBundleWithPromptMetadata(QStringLiteral("c"), baseMetadata(), missing)); }),
              notFound);
    EXPECT_EQ(errorOf([&] { test::run(service.computeBundleByteHash(missing)); }), notFound);
    EXPECT_EQ(errorOf([&] { test::run(service.computeBundleSemanticHash(missing)); }), notFound);
    EXPECT_EQ(errorOf([&] { test::run(service.readPromptMetadataFromBundleFile(missing)); }), notFound);
}

// Reading gives the document back without the clean-up done for writing and hashing, and tells
// three outcomes apart: no entry gives an empty optional, while a list in place of an object and
// broken JSON are errors.
TEST(CourseBundleHash, ReadsTheMetadataEntryAsStored)
{
    CourseBundleService service;
    const FileList course = {{QStringLiteral("contents.txt"), "1 A"}, {QStringLiteral("1_lecture.txt"), "L"}};
    EXPECT_EQ(test::run(service.readPromptMetadataFromBundleFile(makeZip(QStringLiteral("none.zip"), course))), std::nullopt);

    FileList list = course;
    list.append({QStringLiteral("_corvida/prompt_bundle.json"), "[1,2]"});
    EXPECT_EQ(errorOf([&] { test::run(service.readPromptMetadataFromBundleFile(makeZip(QStringLiteral("list.zip"), list))); }),
              QStringLiteral("Prompt metadata is invalid."));

    FileList broken = course;
    broken.append({QStringLiteral("_corvida/prompt_bundle.json"), "{not json"});
    // Only the fact of a failure is checked, since the message for text that cannot be parsed is
    // not fixed here.
    EXPECT_NE(errorOf([&] { test::run(service.readPromptMetadataFromBundleFile(makeZip(QStringLiteral("broken.zip"), broken))); }),
              QStringLiteral("<no error>"));

    FileList legacy = course;
    legacy.append({QStringLiteral("./") + buildLegacyPromptMetadataEntryPath(),
                   R"({"schema":" legacy as written ","generated_at":"kept","n":1.0})"});
    // A second metadata entry, after the legacy one. The result shows that the earlier entry is
    // returned alone, with no merging, and that its "./" prefix does not hide it.
    legacy.append({QStringLiteral("_corvida/prompt_bundle.json"), R"({"second":true})"});
    const std::optional<Json> read =
        test::run(service.readPromptMetadataFromBundleFile(makeZip(QStringLiteral("legacy.zip"), legacy)));
    ASSERT_TRUE(read.has_value());
    // Key order, the spaces around the schema, generated_at and the spelling 1.0 all survive,
    // which the canonical form would change.
    EXPECT_EQ(dumpJson(*read), QStringLiteral(R"({"schema":" legacy as written ","generated_at":"kept","n":1.0})"));
}

// Nesting has to be limited both when text is parsed and when a ready-made value is walked,
// because recursion over 40,000 levels could exhaust the stack. The first two checks go through
// the stored text, the others through values built in memory.
TEST(CourseBundleHash, MetadataNestedTooDeeplyIsRefusedByEveryReader)
{
    CourseBundleService service;
    const QString bundle = makeZip(QStringLiteral("deep.zip"),
                                   {{QStringLiteral("contents.txt"), "1 A"},
                                    {QStringLiteral("1_lecture.txt"), "L"},
                                    {QStringLiteral("_corvida/prompt_bundle.json"),
                                     "{\"schema\":\"corvida_prompt_bundle_v1\",\"x\":" + test::nestedJsonText(40000) + "}"}});
    const QString tooDeep = QStringLiteral("JSON nested too deeply.");
    EXPECT_EQ(errorOf([&] { test::run(service.computeBundleSemanticHash(bundle)); }), tooDeep);
    EXPECT_EQ(errorOf([&] { test::run(service.readPromptMetadataFromBundleFile(bundle)); }), tooDeep);

    Json built = Json::object();
    built["x"] = test::nestedJsonValue(40000);
    EXPECT_THROW(CourseBundleService::normalizePromptMetadataJson(built), JsonReadError);
    // The override is taken by value, and copying a value recurses once per
    // level: one just over the limit shows the refusal without overflowing
    // the stack of the copy itself (as 40,000 levels do in the sanitizer build).
    Json overLimit = Json::object();
    // Tied to the limit itself, so the test still lands just above it when the constant changes.
    overLimit["x"] = test::nestedJsonValue(kMaxJsonDepth + 10);
    EXPECT_EQ(errorOf([&] { test::run(service.computeBundleSemanticHashFromBundle(bundle, overLimit)); }), tooDeep);
}
