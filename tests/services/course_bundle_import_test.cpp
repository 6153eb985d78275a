/*
 * Runs course archives, sound and damaged, through the check, the whole and scaffold extraction,
 * the single text read and the combined import. Most tests look at two things: the exact error
 * message, and what is left below the download root afterwards. That folder is shared by all calls
 * within a test, so successful extractions add up in its listing, and a test expects either an
 * empty listing or a count relative to earlier calls. The steps must agree with one another: what
 * the check refuses, extraction and import refuse too, and one import gives the same files and
 * metadata as the separate calls.
 */
#include "services/course/course_bundle_service.h"

#include "bundle_test_support.h"

#include "common/legacy_brand.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test;
using namespace corvida::test::bundles;

namespace {

// A sound course below a top folder, with both lecture spellings: 1_lecture.txt beside the outline
// and 1.1/lecture.txt in a folder of its own. Tests that need more entries extend a copy.
const FileList kAlgebra = {
    {QStringLiteral("Algebra/contents.txt"), "1 Numbers\n1.1 Counting\n"},
    {QStringLiteral("Algebra/1_lecture.txt"), "one"},
    {QStringLiteral("Algebra/1.1/lecture.txt"), "one point one"},
    {QStringLiteral("Algebra/1.1/easy/questions.txt"), "easy"},
};

// Gives the message of a failed check, or "<no error>" when the bundle passes, so both outcomes
// can be compared as text.
QString validationError(const QString &bundle)
{
    CourseBundleService service;
    return errorOf([&] { test::run(service.validateBundleForImport(bundle)); });
}

// Lists files and hidden entries as well as folders, so a stray file or a half-made hidden folder
// also counts as something left behind. If the download root does not exist yet, the list is
// empty.
QStringList downloadedFolders()
{
    return QDir(downloadRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

} // namespace

// A name that could lead outside the target folder is refused by each call that opens the archive,
// not only by the ones that write. The message repeats the name as it is stored, with its
// backslashes and "..", so a user can find the entry.
TEST(CourseBundleImport, RefusesEntryNamesThatLeaveTheFolder)
{
    // Covers parent steps at the start and in the middle, absolute paths, drive letters in both
    // cases, a network share, backslash separators, and a folder entry. The Windows forms must be
    // refused on every platform.
    const QStringList unsafe = {
        QStringLiteral("../x.txt"),      QStringLiteral("a/../../x.txt"), QStringLiteral("/x.txt"),
        QStringLiteral("C:\\x.txt"),     QStringLiteral("c:/x.txt"),      QStringLiteral("\\\\server\\share\\x.txt"),
        QStringLiteral("..\\x.txt"),     QStringLiteral("../outside/"),
    };
    CourseBundleService service;
    int index = 0;
    // The added name has a zero byte inside, and the length of 18 is needed to keep it: 13
    // characters, the zero, then 4 more. Without the length the string would end at the zero and
    // become the harmless 1_lecture.txt.
    for (const QString &name : unsafe + QStringList{QString::fromUtf8("1_lecture.txt\0.bak", 18)}) {
        // The outline and its lecture are complete, so the odd name is the only reason left for a
        // refusal.
        QList<RawZipEntry> entries = {rawFile(QStringLiteral("contents.txt"), "1 A"),
                                      rawFile(QStringLiteral("1_lecture.txt"), "L")};
        // A name ending in a slash goes in as a folder entry, which shows that folders are checked
        // although they carry no content.
        entries.append(name.endsWith(QLatin1Char('/')) ? rawDirectory(name) : rawFile(name, "evil"));
        const QString bundle = makeRawZip(QStringLiteral("unsafe%1.zip").arg(index++), entries);
        const QString expected = QStringLiteral("Bundle contains invalid path: ") + name;
        EXPECT_EQ(validationError(bundle), expected);
        EXPECT_EQ(errorOf([&] { test::run(service.extractBundleFromFile(bundle, QStringLiteral("c"))); }), expected);
        EXPECT_EQ(errorOf([&] { test::run(service.extractBundleScaffoldFromFile(bundle, QStringLiteral("c"))); }),
                  expected);
        EXPECT_EQ(errorOf([&] {
                      test::run(service.readTextEntryFromBundleFile(bundle, {QStringLiteral("1_lecture.txt")}));
                  }),
                  expected);
        EXPECT_EQ(errorOf([&] { test::run(service.computeBundleSemanticHash(bundle)); }), expected);
        EXPECT_EQ(errorOf([&] { test::run(service.readPromptMetadataFromBundleFile(bundle)); }), expected);
        EXPECT_EQ(errorOf([&] {
                      test::run(service.cloneBundleWithPromptMetadata(QStringLiteral("c"), Json::object(), bundle));
                  }),
                  expected);
        // The test root holds no course, so the comparison fails on the folder before it gets to
        // the archive's names. Only the first ten characters are compared, which leaves the rest
        // of that message open.
        EXPECT_EQ(errorOf([&] { test::run(service.compareCourseFolderWithBundle(bundle, testRoot())); }).left(10),
                  QStringLiteral("Missing fi"))
            << "the folder is checked first";
    }
    // Nothing was extracted successfully up to here, so one look after the loop covers all names:
    // no target folder may remain, and no x.txt may have appeared in the folders further up.
    EXPECT_TRUE(downloadedFolders().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(testRoot() + QStringLiteral("/x.txt")));
    EXPECT_FALSE(QFileInfo::exists(testRoot() + QStringLiteral("/data/x.txt")));

    // ".." that cancels out inside the name is fine.
    const QString fine = makeRawZip(QStringLiteral("fine.zip"), {rawFile(QStringLiteral("contents.txt"), "1 A"),
                                                                 rawFile(QStringLiteral("a/../1_lecture.txt"), "L")});
    // The name a/../1_lecture.txt resolves to 1_lecture.txt and also counts as the lecture for id
    // 1. If it were merely tolerated, the check would report that lecture as missing.
    EXPECT_EQ(validationError(fine), QStringLiteral("<no error>"));
}

// On disk one path cannot be both a file and a folder, so extraction would fail halfway through
// such an archive. The check has to find the clash from the names alone and give the same message.
TEST(CourseBundleImport, RefusesAPathThatIsBothAFileAndAFolderAsExtractionWould)
{
    const struct {
        const char *what;
        QList<RawZipEntry> entries;
        // The clashing path in its plain form, without the trailing slash. It is the shorter path
        // that is named, even where the file below it comes first in the archive, as with q\r.txt
        // before q.
        QString refused;
    } cases[] = {
        {"file beside a folder entry", {rawFile(QStringLiteral("z"), "f"), rawDirectory(QStringLiteral("z/"))}, "z"},
        {"link beside a file below it",
         {rawSymlink(QStringLiteral("d"), "/tmp"), rawFile(QStringLiteral("d/x.txt"), "x")},
         "d"},
        {"file named like a parent in Windows form", {rawFile(QStringLiteral("q\\r.txt"), "r"), rawFile(QStringLiteral("q"), "f")}, "q"},
    };
    CourseBundleService service;
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QList<RawZipEntry> entries = {rawFile(QStringLiteral("contents.txt"), "1 A"),
                                      rawFile(QStringLiteral("1_lecture.txt"), "L")};
        // The clash comes after a complete course, so neither the outline nor the lectures can
        // cause the refusal.
        entries.append(c.entries);
        const QString bundle = makeRawZip(QStringLiteral("both%1.zip").arg(index++), entries);
        const QString expected = QStringLiteral("Bundle contains invalid path: ") + c.refused;
        EXPECT_EQ(validationError(bundle), expected);
        EXPECT_EQ(errorOf([&] { test::run(service.extractBundleFromFile(bundle, QStringLiteral("c"))); }), expected);
    }
    EXPECT_TRUE(downloadedFolders().isEmpty());
}

// The cap has to be applied to the size an entry declares, before memory is spent on its content.
// It holds for the outline in the check and the scaffold, and for a lecture read as text.
TEST(CourseBundleImport, CourseTextsOverTheCapAreRefusedBeforeTheyAreRead)
{
    // Sizes are declared, not stored: nothing is inflated before the refusal.
    const auto lying = [](const QString &name, quint64 declared) {
        RawZipEntry entry = rawFile(name, "small");
        // The entry stores only the five bytes of "small" but claims the given size, so an archive
        // of a few bytes can test limits of hundreds of MiB.
        entry.declaredSize = declared;
        return entry;
    };
    constexpr quint64 kMiB = 1024 * 1024;
    CourseBundleService service;
    const QString bigOutline = makeRawZip(QStringLiteral("outline.zip"),
                                          {lying(QStringLiteral("contents.txt"), 16 * kMiB + 1),
                                           rawFile(QStringLiteral("1_lecture.txt"), "L")});
    // Sizes in the message are rounded up: 16 MiB plus one byte reads as 17 MiB. Rounded down, the
    // text would say that 16 MiB is too large for a limit of 16 MiB.
    EXPECT_EQ(validationError(bigOutline), QStringLiteral("contents.txt is too large (17 MiB, at most 16 MiB)."));
    EXPECT_EQ(errorOf([&] { test::run(service.extractBundleScaffoldFromFile(bigOutline, QStringLiteral("c"))); }),
              QStringLiteral("contents.txt is too large (17 MiB, at most 16 MiB)."));

    const QString bigLecture = makeRawZip(QStringLiteral("lecture.zip"),
                                          {rawFile(QStringLiteral("contents.txt"), "1 A"),
                                           lying(QStringLiteral("1_lecture.txt"), 500 * kMiB)});
    EXPECT_EQ(errorOf([&] {
                  test::run(service.readTextEntryFromBundleFile(bigLecture, {QStringLiteral("1_lecture.txt")}));
              }),
              QStringLiteral("1_lecture.txt is too large (500 MiB, at most 16 MiB)."));
    EXPECT_TRUE(downloadedFolders().isEmpty());

    // At the cap, an outline of nothing but line breaks is read and parsed
    // without a copy per line.
    const QByteArray breaks = QByteArray(16 * kMiB - 4, '\n') + "1 A\n";
    // The text is 16 MiB less 4 bytes of line breaks, followed by the 4 bytes of "1 A" and its
    // line break, so it is exactly at the cap. It has to pass, which makes the limit inclusive.
    RawZipEntry outline = rawFile(QStringLiteral("contents.txt"), breaks);
    // Repeated line breaks compress very well, so the archive stays small although the outline is
    // as large as allowed.
    outline.deflate = true;
    const QString atCap = makeRawZip(QStringLiteral("breaks.zip"), {outline, rawFile(QStringLiteral("1_lecture.txt"), "L")});
    EXPECT_EQ(validationError(atCap), QStringLiteral("<no error>"));
}

// Runs the same archives through the check and through a scaffold import, so a rule added to one
// of them and not to the other is noticed. Bit 0 of the flags marks an entry as encrypted.
TEST(CourseBundleImport, ChecksOutlineRootAndLectures)
{
    RawZipEntry encrypted = rawFile(QStringLiteral("contents.txt"), "1 A");
    encrypted.flags |= 0x0001;
    RawZipEntry symlinkLecture = rawSymlink(QStringLiteral("1_lecture.txt"), "/etc/passwd");
    // The first root with an outline is decided by archive order: once old/context.txt comes
    // first, only lectures below old/ count, and a lecture at the top is no help. In the
    // placeholder case the outline names 2.1 but not 2, and the report lists 1.1 and 2.1 without
    // the implied 2. The bytes in the UTF-8 case are broken because 0xC3 must be followed by a
    // continuation byte, and "(" is not one.
    const struct {
        const char *what;
        QList<RawZipEntry> entries;
        // The complete message, or "<no error>" for an archive that has to pass.
        const char *expected;
    } cases[] = {
        {"course below a top folder",
         {rawFile(QStringLiteral("Algebra/contents.txt"), "1 A"), rawFile(QStringLiteral("Algebra/1_lecture.txt"), "L")},
         "<no error>"},
        {"nested lecture",
         {rawFile(QStringLiteral("Algebra/contents.txt"), "1 A"), rawFile(QStringLiteral("Algebra/1/lecture.txt"), "L")},
         "<no error>"},
        {"backslash names",
         {rawFile(QStringLiteral("Algebra\\context.txt"), "1 A"), rawFile(QStringLiteral("Algebra\\1\\lecture.txt"), "L")},
         "<no error>"},
        {"a link entry is content like any file",
         {rawFile(QStringLiteral("contents.txt"), "1 A"), symlinkLecture},
         "<no error>"},
        {"the first root with an outline wins",
         {rawFile(QStringLiteral("old/context.txt"), "1 A"), rawFile(QStringLiteral("contents.txt"), "1 A"),
          rawFile(QStringLiteral("1_lecture.txt"), "L")},
         "Bundle is missing lecture files for ids: 1"},
        {"the first root with its lecture",
         {rawFile(QStringLiteral("old/context.txt"), "1 A"), rawFile(QStringLiteral("contents.txt"), "1 A"),
          rawFile(QStringLiteral("old/1_lecture.txt"), "L")},
         "<no error>"},
        {"placeholders are not reported",
         {rawFile(QStringLiteral("contents.txt"), "1 A\n1.1 B\n2.1 C\n"), rawFile(QStringLiteral("1_lecture.txt"), "L")},
         "Bundle is missing lecture files for ids: 1.1, 2.1"},
        {"no knowledge point", {rawFile(QStringLiteral("contents.txt"), "Chapter one\n")},
         "Bundle contents has no skill nodes."},
        {"no outline", {rawFile(QStringLiteral("notes/contents.md"), "1 A")},
         "Bundle is missing contents.txt or context.txt."},
        {"only metadata files",
         {rawFile(QStringLiteral("__MACOSX/contents.txt"), "1 A"), rawFile(QStringLiteral("._contents.txt"), "1 A"),
          rawFile(QStringLiteral("_corvida/prompt_bundle.json"), "{}"), rawDirectory(QStringLiteral("Algebra/"))},
         "Bundle is empty or contains only metadata files."},
        {"no entries", {}, "Bundle is empty or contains only metadata files."},
        {"outline that is not UTF-8", {rawFile(QStringLiteral("contents.txt"), "1 \xC3(")},
         "Invalid UTF-8 in contents.txt"},
        {"encrypted outline", {encrypted, rawFile(QStringLiteral("1_lecture.txt"), "L")},
         "Unsupported archive entry content type."},
    };
    CourseBundleService service;
    const auto importError = [&](const QString &bundle) {
        return errorOf([&] {
            test::run(service.importBundleFromFile(bundle, QStringLiteral("c"), BundleExtraction::Scaffold));
        });
    };
    int index = 0;
    for (const auto &c : cases) {
        const QString bundle = makeRawZip(QStringLiteral("check%1.zip").arg(index++), c.entries);
        EXPECT_EQ(validationError(bundle), QString::fromUtf8(c.expected)) << c.what;
        // One import fails as its check does, before it extracts anything.
        const qsizetype before = downloadedFolders().size();
        EXPECT_EQ(importError(bundle), QString::fromUtf8(c.expected)) << c.what;
        // A passing case must add exactly one folder and a failing case none, so the count is
        // taken anew for each case. The expected text is wrapped in a QByteArray because comparing
        // it with the literal directly would compare pointers.
        EXPECT_EQ(downloadedFolders().size(), before + (QByteArray(c.expected) == "<no error>" ? 1 : 0)) << c.what;
    }
    const QString missing = pathIn(QStringLiteral("missing.zip"));
    EXPECT_EQ(validationError(missing), QStringLiteral("Bundle file not found: ") + missing);
    EXPECT_EQ(importError(missing), QStringLiteral("Bundle file not found: ") + missing);
}

// Guards the shortcut: importing in one go must give the same metadata, folder tree and file
// contents as checking, reading the metadata and extracting one after another.
TEST(CourseBundleImport, OneImportGivesWhatTheCheckMetadataReadAndExtractionGiveOneByOne)
{
    CourseBundleService service;
    FileList files = kAlgebra;
    files.append({QStringLiteral("Algebra/_corvida/prompt_bundle.json"), "{}"}); // not the entry: below the root
    files.append({QStringLiteral("_corvida/prompt_bundle.json"), R"({"schema":"s","prompts":[{"name":"learn"}]})"});
    const QString bundle = makeZip(QStringLiteral("import.zip"), files);

    for (const BundleExtraction extraction : {BundleExtraction::Whole, BundleExtraction::Scaffold}) {
        // Decides which separate extraction serves as the model and how the returned path is read,
        // because the two kinds return different levels of the tree.
        const bool whole = extraction == BundleExtraction::Whole;
        const ImportedCourseBundle imported =
            test::run(service.importBundleFromFile(bundle, QStringLiteral("Algebra"), extraction));
        test::run(service.validateBundleForImport(bundle));
        const std::optional<Json> metadata = test::run(service.readPromptMetadataFromBundleFile(bundle));
        const QString stepwise =
            whole ? test::run(service.extractBundleFromFile(bundle, QStringLiteral("Algebra")))
                : test::run(service.extractBundleScaffoldFromFile(bundle, QStringLiteral("Algebra")));
        ASSERT_TRUE(metadata.has_value());
        EXPECT_EQ(imported.promptMetadata, metadata);
        // A whole extraction gives the course root below its new folder; a
        // scaffold gives the new folder itself.
        const QString importedFolder = whole ? QFileInfo(imported.folderPath).path() : imported.folderPath;
        const QString stepwiseFolder = whole ? QFileInfo(stepwise).path() : stepwise;
        EXPECT_EQ(QFileInfo(importedFolder).path(), downloadRoot());
        // Both results must lie in folders of their own. Otherwise the comparison below would hold
        // a folder against itself and could not fail.
        EXPECT_NE(importedFolder, stepwiseFolder);
        if (whole) {
            EXPECT_EQ(QFileInfo(imported.folderPath).fileName(), QStringLiteral("Algebra"));
        }
        // Compares the names first, so a file missing from or added to either side is found before
        // the contents are read.
        EXPECT_EQ(treeOf(importedFolder), treeOf(stepwiseFolder));
        for (const QString &file : treeOf(stepwiseFolder)) {
            // The tree lists folders too, and those have no bytes to compare.
            if (QFileInfo(stepwiseFolder + QLatin1Char('/') + file).isDir()) {
                continue;
            }
            EXPECT_EQ(readBytes(importedFolder + QLatin1Char('/') + file), readBytes(stepwiseFolder + QLatin1Char('/') + file))
                << file.toStdString();
        }
    }

    // Metadata that is not an object fails the import before any folder is made.
    const QString badMetadata = makeZip(QStringLiteral("bad-meta.zip"), {{QStringLiteral("contents.txt"), "1 A"},
                                                                         {QStringLiteral("1_lecture.txt"), "L"},
                                                                         {QStringLiteral("_corvida/prompt_bundle.json"), "[1]"}});
    // Four extractions from the loop above are still there, two for each kind, so the failed
    // import is measured against this count and not against zero.
    const qsizetype before = downloadedFolders().size();
    EXPECT_EQ(errorOf([&] {
                  test::run(service.importBundleFromFile(badMetadata, QStringLiteral("c"), BundleExtraction::Whole));
              }),
              QStringLiteral("Prompt metadata is invalid."));
    EXPECT_EQ(downloadedFolders().size(), before);
}

// Damage may show up early, when the archive is opened, or late, when an entry's content is
// checked. In either case extraction has to clear away what it began, and the other calls have to
// fail as well.
TEST(CourseBundleImport, RejectsDamagedAndOversizedArchivesLeavingNothingBehind)
{
    const QString good = makeZip(QStringLiteral("good.zip"), kAlgebra);
    const QByteArray bytes = readBytes(good);

    // 64 MiB of zeros deflate to about 64 KiB; ten such entries claim 640 MiB.
    const QByteArray zeros(64 * 1024 * 1024, '\0');
    // The content is compressed once and its entry copied, which keeps the test fast. Size and
    // checksum are true, so only the total can be at fault: ten fillers and the lecture claim 11
    // times 64 MiB, or 704 MiB.
    RawZipEntry zerosEntry = rawFile(QStringLiteral("Algebra/1_lecture.txt"), QByteArray());
    zerosEntry.deflate = true;
    zerosEntry.payload = rawDeflate(zeros, 9);
    zerosEntry.declaredSize = zeros.size();
    zerosEntry.crc = crc32Of(zeros);
    QList<RawZipEntry> bomb = {rawFile(QStringLiteral("Algebra/contents.txt"), "1 A")};
    for (int i = 0; i < 10; ++i) {
        RawZipEntry copy = zerosEntry;
        copy.name = QStringLiteral("Algebra/filler%1.txt").arg(i).toUtf8();
        bomb.append(copy);
    }
    bomb.append(zerosEntry);

    RawZipEntry badCrc = rawFile(QStringLiteral("Algebra/contents.txt"), "1 A");
    // This checksum does not belong to "1 A", so the archive opens normally and the damage is
    // found only when the outline is read.
    badCrc.crc = 1;

    // The truncated case loses 30 bytes, which removes the end record that a zip reader looks for
    // first; that record takes at least 22 bytes at the end of the file. In the last case x is
    // stored as a file, and then x/y.txt needs it to be a folder.
    const struct {
        const char *what;
        QByteArray bytes;
        // Only a part of the message, since the rest may differ with the kind of damage.
        const char *errorPart;
    } cases[] = {
        {"empty file", QByteArray(), "unreadable"},
        {"not a zip", QByteArray("PK but not really a zip archive"), "unreadable"},
        {"truncated", bytes.left(bytes.size() - 30), "unreadable"},
        {"cut in half", bytes.left(bytes.size() / 2), "unreadable"},
        {"zip bomb", buildRawZip(bomb), "too large"},
        {"corrupt outline", buildRawZip({badCrc, rawFile(QStringLiteral("Algebra/1_lecture.txt"), "L")}), "corrupt"},
        {"a file where a folder must go",
         buildRawZip({rawFile(QStringLiteral("Algebra/contents.txt"), "1 A"), rawFile(QStringLiteral("Algebra/1_lecture.txt"), "L"),
                      rawFile(QStringLiteral("x"), "file"), rawFile(QStringLiteral("x/y.txt"), "below a file")}),
         "Bundle contains invalid path: x"},
    };
    CourseBundleService service;
    int index = 0;
    for (const auto &c : cases) {
        const QString bundle = pathIn(QStringLiteral("bad%1.zip").arg(index++));
        writeBytes(bundle, c.bytes);
        // Extraction is held to the reason for the failure. The calls after it need only fail,
        // because they may meet the damage at another step.
        const QString extractError =
            errorOf([&] { test::run(service.extractBundleFromFile(bundle, QStringLiteral("course"))); });
        EXPECT_TRUE(extractError.contains(QString::fromUtf8(c.errorPart))) << c.what << ": " << extractError.toStdString();
        EXPECT_TRUE(downloadedFolders().isEmpty()) << c.what;
        EXPECT_NE(validationError(bundle), QStringLiteral("<no error>")) << c.what;
        EXPECT_NE(errorOf([&] { test::run(service.extractBundleScaffoldFromFile(bundle, QStringLiteral("c"))); }),
                  QStringLiteral("<no error>"))
            << c.what;
        EXPECT_NE(errorOf([&] { test::run(service.computeBundleSemanticHash(bundle)); }), QStringLiteral("<no error>"))
            << c.what;
        // Looked at once more after the scaffold call, so that a leftover can be blamed on the
        // right one of the two extractions.
        EXPECT_TRUE(downloadedFolders().isEmpty()) << c.what;
    }
}

// Links and device entries must never be created as such. They come out as ordinary files, and the
// rest of the archive is unpacked completely, including metadata, the __MACOSX file and the empty
// prompts folder.
TEST(CourseBundleImport, ExtractsWholeBundlesAsPlainFilesBelowANewFolder)
{
    // A link entry stores its target path as content. This one points outside the folder, so
    // creating a real link would let later reads follow it there.
    RawZipEntry rootLink = rawSymlink(QStringLiteral("Algebra/1_lecture.txt"), "../../../../etc/passwd");
    const QString bundle = makeRawZip(QStringLiteral("odd.zip"), {
        rawFile(QStringLiteral("Algebra/contents.txt"), "1 A\n1.1 B\n"),
        rootLink,
        rawFile(QStringLiteral("Algebra\\1.1\\lecture.txt"), "nested"),
        rawDevice(QStringLiteral("Algebra/1.1/easy/questions.txt")),
        rawDirectory(QStringLiteral("Algebra/prompts/")),
        rawFile(QStringLiteral("_corvida/prompt_bundle.json"), "{}"),
        rawFile(QStringLiteral("__MACOSX/Algebra/._contents.txt"), "apple"),
    });
    CourseBundleService service;
    const QString root = test::run(service.extractBundleFromFile(bundle, QStringLiteral("Maths 7/A")));
    // The course name is made fit for a single folder: the space and the slash in "Maths 7/A"
    // become underscores, so the slash cannot add a level. Digits follow, and then the course's
    // own top folder. The download root is escaped because a path may hold characters with a
    // meaning in patterns.
    const QRegularExpression shape(QStringLiteral("^%1/Maths_7_A_\\d+/Algebra$").arg(QRegularExpression::escape(downloadRoot())));
    EXPECT_TRUE(shape.match(root).hasMatch()) << root.toStdString();
    const QString folder = QFileInfo(root).path();
    EXPECT_EQ(treeOf(folder), (QStringList{
                                  QStringLiteral("Algebra"),
                                  QStringLiteral("Algebra/1.1"),
                                  QStringLiteral("Algebra/1.1/easy"),
                                  QStringLiteral("Algebra/1.1/easy/questions.txt"),
                                  QStringLiteral("Algebra/1.1/lecture.txt"),
                                  QStringLiteral("Algebra/1_lecture.txt"),
                                  QStringLiteral("Algebra/contents.txt"),
                                  QStringLiteral("Algebra/prompts"),
                                  QStringLiteral("__MACOSX"),
                                  QStringLiteral("__MACOSX/Algebra"),
                                  QStringLiteral("__MACOSX/Algebra/._contents.txt"),
                                  QStringLiteral("_corvida"),
                                  QStringLiteral("_corvida/prompt_bundle.json"),
                              }));
    const QFileInfo link(root + QStringLiteral("/1_lecture.txt"));
    EXPECT_FALSE(link.isSymLink());
    EXPECT_TRUE(link.isFile());
    // The target path is now plain text inside the file, and nothing was followed to get it.
    EXPECT_EQ(readBytes(link.filePath()), QByteArray("../../../../etc/passwd"));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/1.1/easy/questions.txt")).isFile());
    EXPECT_EQ(readBytes(root + QStringLiteral("/1.1/lecture.txt")), QByteArray("nested"));

    // Each extraction gets a folder of its own, even within one millisecond.
    const QString again = test::run(service.extractBundleFromFile(bundle, QStringLiteral("Maths 7/A")));
    EXPECT_NE(QFileInfo(again).path(), folder);
    EXPECT_EQ(downloadedFolders().size(), 2);
}

// Extraction returns the folder that holds the course. It goes down one level only when exactly
// one subfolder qualifies; otherwise it returns the new folder itself. A result whose parent is
// the download root is that new folder.
TEST(CourseBundleImport, ResolvesTheCourseRootOnlyOneLevelDown)
{
    CourseBundleService service;
    const QString flat = makeZip(QStringLiteral("flat.zip"), {{QStringLiteral("contents.txt"), "1 A"},
                                                              {QStringLiteral("1_lecture.txt"), "L"}});
    const QString top = test::run(service.extractBundleFromFile(flat, QStringLiteral("flat")));
    EXPECT_TRUE(QFileInfo(top + QStringLiteral("/contents.txt")).isFile());
    EXPECT_EQ(QFileInfo(top).path(), downloadRoot());

    const QString two = makeZip(QStringLiteral("two.zip"), {{QStringLiteral("A/contents.txt"), "1 A"},
                                                            {QStringLiteral("A/1_lecture.txt"), "L"},
                                                            {QStringLiteral("B/context.txt"), "1 A"}});
    // Both A and B hold an outline, so neither can be chosen without guessing, and the new folder
    // is returned.
    const QString both = test::run(service.extractBundleFromFile(two, QStringLiteral("two")));
    EXPECT_EQ(QFileInfo(both).path(), downloadRoot());

    const QString deep = makeZip(QStringLiteral("deep.zip"), {{QStringLiteral("x/y/contents.txt"), "1 A"}});
    // The outline lies two levels down and is not searched for. The archive has no lecture either,
    // yet extraction succeeds: checking the lectures is left to the import check.
    const QString deepRoot = test::run(service.extractBundleFromFile(deep, QStringLiteral("deep")));
    EXPECT_EQ(QFileInfo(deepRoot).path(), downloadRoot());
}

// The outline files are written straight into the new folder, without the Algebra level they had
// in the archive, and no lecture comes along.
TEST(CourseBundleImport, ScaffoldHoldsOnlyTheOutline)
{
    CourseBundleService service;
    const QString both = makeZip(QStringLiteral("both.zip"), {{QStringLiteral("Algebra/contents.txt"), "1 A"},
                                                              {QStringLiteral("Algebra/context.txt"), "1 Old"},
                                                              {QStringLiteral("Algebra/1_lecture.txt"), "L"}});
    const QString scaffold = test::run(service.extractBundleScaffoldFromFile(both, QStringLiteral("Algebra")));
    EXPECT_EQ(treeOf(scaffold), (QStringList{QStringLiteral("contents.txt"), QStringLiteral("context.txt")}));
    EXPECT_EQ(readBytes(scaffold + QStringLiteral("/contents.txt")), QByteArray("1 A"));
    EXPECT_EQ(readBytes(scaffold + QStringLiteral("/context.txt")), QByteArray("1 Old"));

    const QString contextOnly = makeZip(QStringLiteral("context.zip"), {{QStringLiteral("context.txt"), "1 Only"},
                                                                        {QStringLiteral("1_lecture.txt"), "L"}});
    const QString second = test::run(service.extractBundleScaffoldFromFile(contextOnly, QStringLiteral("Algebra")));
    EXPECT_NE(second, scaffold);
    // When only context.txt exists, its text is written under both names, so code that looks for
    // contents.txt finds it. The contents-only case below shows that this does not work the other
    // way round.
    EXPECT_EQ(readBytes(second + QStringLiteral("/contents.txt")), QByteArray("1 Only"));
    EXPECT_EQ(readBytes(second + QStringLiteral("/context.txt")), QByteArray("1 Only"));

    const QString contentsOnly = makeZip(QStringLiteral("contents.zip"), {{QStringLiteral("contents.txt"), "1 A"}});
    EXPECT_EQ(treeOf(test::run(service.extractBundleScaffoldFromFile(contentsOnly, QStringLiteral("c")))),
              QStringList{QStringLiteral("contents.txt")});

    // The prompt metadata entry counts as an entry here, so the failure is
    // the missing outline.
    const QString metadataOnly = makeZip(QStringLiteral("meta.zip"), {{QStringLiteral("__MACOSX/contents.txt"), "1 A"},
                                                                      {QStringLiteral("._contents.txt"), "1 A"},
                                                                      {QStringLiteral("_corvida/prompt_bundle.json"), "{}"}});
    EXPECT_EQ(errorOf([&] { test::run(service.extractBundleScaffoldFromFile(metadataOnly, QStringLiteral("c"))); }),
              QStringLiteral("Bundle is missing contents.txt or context.txt."));
    EXPECT_EQ(errorOf([&] {
                  test::run(service.readTextEntryFromBundleFile(metadataOnly, {QStringLiteral("contents.txt")}));
              }),
              QStringLiteral("Bundle is missing contents.txt or context.txt."));
    // Three scaffolds succeeded in this test, and the failed calls added no folder to them.
    EXPECT_EQ(downloadedFolders().size(), 3);
}

// Candidates are tried in the order given and matched below the course root as well as against the
// full entry name. No match gives an empty optional and not an error.
TEST(CourseBundleImport, ReadsTextEntriesByCandidatePaths)
{
    CourseBundleService service;
    const QString bundle = makeZip(QStringLiteral("rooted.zip"), kAlgebra);
    const auto read = [&](const QStringList &candidates) {
        return test::run(service.readTextEntryFromBundleFile(bundle, candidates));
    };
    EXPECT_EQ(read({QStringLiteral("1_lecture.txt"), QStringLiteral("1/lecture.txt")}), QStringLiteral("one"));
    // The first spelling is not in the archive, so the text comes from the second one. Callers can
    // thus pass both lecture forms without knowing which one a bundle uses.
    EXPECT_EQ(read({QStringLiteral("1.1_lecture.txt"), QStringLiteral("1.1/lecture.txt")}), QStringLiteral("one point one"));
    // Backslashes are turned into separators and the leading one is dropped, so this finds
    // 1.1/easy/questions.txt below the root.
    EXPECT_EQ(read({QStringLiteral("\\1.1\\easy\\questions.txt")}), QStringLiteral("easy"));
    EXPECT_EQ(read({QStringLiteral("Algebra/contents.txt")}), QStringLiteral("1 Numbers\n1.1 Counting\n"));
    EXPECT_EQ(read({QStringLiteral("2_lecture.txt")}), std::nullopt);

    // A candidate of separators only is dropped; with none left the bundle is
    // not even opened. An empty candidate becomes "." and is looked up in vain.
    const QString broken = pathIn(QStringLiteral("broken.zip"));
    writeBytes(broken, "not a zip");
    EXPECT_EQ(test::run(service.readTextEntryFromBundleFile(broken, {QStringLiteral("/"), QStringLiteral("\\\\")})),
              std::nullopt);
    EXPECT_NE(errorOf([&] { test::run(service.readTextEntryFromBundleFile(broken, {QString()})); }),
              QStringLiteral("<no error>"));
    EXPECT_EQ(read({QString()}), std::nullopt);
    const QString missing = pathIn(QStringLiteral("missing.zip"));
    // The file's existence is checked before the candidates are sorted out, so a missing bundle is
    // reported even when no usable candidate remains.
    EXPECT_EQ(errorOf([&] { test::run(service.readTextEntryFromBundleFile(missing, {QStringLiteral("/")})); }),
              QStringLiteral("Bundle file not found: ") + missing);
}

// The size decides where the archive is decoded, and this must not be visible in results or
// messages. The border is 262,144 bytes, or 256 KiB, and that size itself already goes to the
// worker.
TEST(CourseBundleImport, LargeBundlesAreCheckedOnAWorkerWithTheSameOutcome)
{
    EXPECT_FALSE(CourseBundleService::decodesOnWorker(262143));
    EXPECT_TRUE(CourseBundleService::decodesOnWorker(262144));

    QByteArray noise(300 * 1024, Qt::Uninitialized);
    // A fixed start value makes the noise the same in each run, and the unsigned arithmetic wraps
    // without error. Noise hardly compresses, so 300 KiB of it keeps the archive above the border.
    // The top byte is used because the low bits of such a generator repeat quickly.
    quint32 state = 12345;
    for (char &c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    const QString valid = makeZip(QStringLiteral("big.zip"),
                                  {{QStringLiteral("contents.txt"), "1 A"}, {QStringLiteral("1_lecture.txt"), noise}}, 0);
    const QString invalid = makeZip(QStringLiteral("big-bad.zip"),
                                    {{QStringLiteral("contents.txt"), "1 A\n2 B"}, {QStringLiteral("1_lecture.txt"), noise}}, 0);
    // Stops the test if the archive is too small for the worker, since the checks below would then
    // pass without testing it.
    ASSERT_TRUE(CourseBundleService::decodesOnWorker(QFileInfo(valid).size()));
    // The lecture is random bytes and still passes, so the check asks only whether a lecture is
    // there and does not decode it as text.
    EXPECT_EQ(validationError(valid), QStringLiteral("<no error>"));
    EXPECT_EQ(validationError(invalid), QStringLiteral("Bundle is missing lecture files for ids: 2"));
    CourseBundleService service;
    EXPECT_EQ(test::run(service.readPromptMetadataFromBundleFile(valid)), std::nullopt);
    // SHA-256 gives 32 bytes, written as 64 hex digits.
    EXPECT_EQ(test::run(service.computeBundleSemanticHash(valid)).size(), 64);
    // An import checks on the worker and extracts here with the same reader.
    const ImportedCourseBundle imported =
        test::run(service.importBundleFromFile(valid, QStringLiteral("big"), BundleExtraction::Whole));
    // The outline is at the top of this archive, so the returned folder holds the lecture
    // directly. Equal bytes show that the reader still works after the check on the worker has
    // used it.
    EXPECT_EQ(readBytes(imported.folderPath + QStringLiteral("/1_lecture.txt")), noise);
    EXPECT_EQ(imported.promptMetadata, std::nullopt);
    EXPECT_EQ(errorOf([&] {
                  test::run(service.importBundleFromFile(invalid, QStringLiteral("big"), BundleExtraction::Whole));
              }),
              QStringLiteral("Bundle is missing lecture files for ids: 2"));
}
