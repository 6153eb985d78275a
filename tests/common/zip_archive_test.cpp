/*
 * Checks the zip writer, reader and prefetcher against each other and against archives with
 * crafted headers. Well-formed archives come from ZipWriter, whose bytes are complete only after
 * finish(); damaged or unusual ones come from buildRawZip, which lets a test set header fields and
 * payload separately. Many tests repeat their reads with the archive opened from a file and from
 * memory, because both sources must behave alike. Failures arrive as exceptions, which zipErrorOf
 * turns into text so that a test can look for a part of the message.
 */
#include "common/zip_archive.h"

#include "support/raw_zip.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <algorithm>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test;

namespace {

QString pathIn(const QString &name)
{
    return testRoot() + QLatin1Char('/') + name;
}

// Runs fn and returns the message of the ZipError it throws, or the marker "<no error>" if it
// returns normally. Exceptions of other types pass through and fail the test.
template <typename Fn>
QString zipErrorOf(Fn &&fn)
{
    try {
        fn();
    } catch (const ZipError &error) {
        return error.message();
    }
    return QStringLiteral("<no error>");
}

QString sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Repetitive text that deflate packs well. Whole numbered lines are added until the size is
// reached, then the last is cut, so the result has exactly the size asked for: 0 gives no bytes
// and 1 gives "L".
QByteArray lectureText(int size)
{
    QByteArray text;
    for (int line = 0; text.size() < size; ++line) {
        text += "Line " + QByteArray::number(line) + ": the tutor explains one idea with an example.\n";
    }
    text.truncate(size);
    return text;
}

// Bytes that deflate can hardly shrink, the opposite of lectureText. The same seed gives the same
// bytes, which the fixed archive hashes and the later comparison with noise(300000, 25) rely on.
// The array may start uninitialized because the loop writes every byte.
QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &byte : bytes) {
        byte = char(generator.bounded(256));
    }
    return bytes;
}

// Text and noise at every level the application uses and a few it does not,
// sized around the 64 KiB pieces, with a folder, a UTF-8 name and the
// earliest zip time. Local times, so the fields are the same in every zone.
QByteArray mixedArchive()
{
    const QDateTime when(QDate(2024, 5, 1), QTime(8, 30, 15));
    ZipWriter writer = ZipWriter::toMemory();
    // Counts up once per size and level, so no two noise entries share a seed. It is raised before
    // the noise is made, hence the seed - 1: the first noise entry uses seed 1 and a time 2
    // seconds after the base, the 25th uses seed 25 and 26 seconds.
    quint32 seed = 1;
    for (int level : {0, 1, 2, 6, 9}) {
        // 65535 and 65537 lie one byte on either side of 64 KiB, 0 tries an empty entry, and
        // 300000 needs several pieces. Adding, removing or reordering sizes or levels changes the
        // expected hash and the entry indexes that other tests use.
        for (int size : {0, 1, 65535, 65537, 300000}) {
            const QString name = QStringLiteral("%1/%2").arg(level).arg(size);
            writer.addFile(name + QStringLiteral(".txt"), lectureText(size), {level, when, 0644});
            ++seed;
            writer.addFile(name + QStringLiteral(".bin"), noise(size, seed - 1), {level, when.addSecs(seed), 0600});
        }
    }
    writer.addDirectory(QStringLiteral("prompts"), {1, when, 0755});
    writer.addFile(QStringLiteral("数学/课.txt"), QByteArray("L"), {9, when, 0644});
    writer.addFile(QStringLiteral("fixed.txt"), QByteArray("x"), {1, QDateTime(QDate(1980, 1, 1), QTime(0, 0)), 0644});
    return writer.finish();
}

// Small entries named e0, e1 and so on, each holding its own number as text, so the content shows
// which entry was read. Even ones are stored and odd ones deflated at level 6.
QByteArray countedArchive(int entries)
{
    const QDateTime when(QDate(2024, 5, 1), QTime(8, 30, 15));
    ZipWriter writer = ZipWriter::toMemory();
    for (int i = 0; i < entries; ++i) {
        writer.addFile(QStringLiteral("e%1").arg(i), QByteArray::number(i), {i % 2 == 0 ? 0 : 6, when, 0644});
    }
    return writer.finish();
}

} // namespace

// Prepared upload bundles are compared by the hash of their bytes, so the
// same entries must keep giving the same archive, byte for byte: these are
// the bytes the writer has always made.
TEST(ZipArchive, TheSameEntriesGiveTheSameBytes)
{
    // The mixed archive has 5 levels times 5 sizes times 2 kinds, which is 50 files, plus the
    // folder and two more files: 53 entries. The hashes cover the compressed data too, so a
    // deflate library that packs differently would change them even if the archives still read
    // back correctly.
    const struct {
        const char *what;
        QByteArray bytes;
        qsizetype entries;
        QString sha256;
    } cases[] = {
        {"levels, sizes, a folder, a UTF-8 name", mixedArchive(), 53,
         QStringLiteral("10a62248c8a422d81e3a62750d074e00a10c406ecee5e1f9663c4d6b4ecd9985")},
        // The count fills the end record's field; no ZIP64 records.
        {"65,535 entries", countedArchive(65535), 65535,
         QStringLiteral("e34a810eb8cc759f30c8b1fae635eb6143613e4046c158dcd06c01f2244301d1")},
        {"65,536 entries, with ZIP64 end records", countedArchive(65536), 65536,
         QStringLiteral("17587bc0b03b02482d13f7e28306d604e1eea7845d8ac01a39728cda20fa5304")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sha256Of(c.bytes), c.sha256);
        ZipReader reader = ZipReader::openBytes(c.bytes);
        ASSERT_EQ(reader.entries().size(), c.entries);
        // Reading the last entry shows that the directory was followed to its end. The count 53
        // marks the mixed archive, whose last file holds "x"; in a counted archive of 65536
        // entries the last one holds "65535".
        EXPECT_EQ(reader.read(reader.entries().last()), c.entries == 53 ? QByteArray("x") : QByteArray::number(c.entries - 1));
    }
    ZipReader mixed = ZipReader::openBytes(cases[0].bytes);
    EXPECT_EQ(mixed.read(mixed.entries()[49]), noise(300000, 25)); // level 9, the last noise entry
}

TEST(ZipArchive, WritesAndReadsBackEntriesFromFileAndMemory)
{
    // An even second, because zip times have steps of two seconds. With 15 instead of 14 the time
    // read back would not equal this one.
    const QDateTime modified(QDate(2024, 5, 1), QTime(8, 30, 14));
    const QByteArray big(200 * 1024, 'x');
    const QString path = pathIn(QStringLiteral("out.zip"));
    {
        ZipWriter writer = ZipWriter::toFile(path);
        writer.addFile(QStringLiteral("contents.txt"), QByteArray("1 A"), {6, modified, 0644});
        writer.addFile(QStringLiteral("数学/课.txt"), QByteArray("L"), {0, modified, 0600});
        writer.addDirectory(QStringLiteral("prompts"), {6, modified, 0755});
        writer.addFile(QStringLiteral("big.txt"), big, {1, modified, 0644});
        EXPECT_FALSE(QFile::exists(path)) << "the archive appears only when finished";
        writer.finish();
    }
    const QByteArray bytes = readBytes(path);

    // The same checks run on the file and on its bytes in memory.
    for (bool fromMemory : {false, true}) {
        ZipReader reader = fromMemory ? ZipReader::openBytes(bytes) : ZipReader::openFile(path);
        const QList<ZipEntryInfo> entries = reader.entries();
        ASSERT_EQ(entries.size(), 4);
        EXPECT_EQ(entries[0].name, QStringLiteral("contents.txt"));
        EXPECT_EQ(entries[1].name, QStringLiteral("数学/课.txt"));
        // The writer was given "prompts"; the slash that marks a folder in a zip is added to the
        // stored name.
        EXPECT_EQ(entries[2].name, QStringLiteral("prompts/"));
        EXPECT_TRUE(entries[2].isDirectory());
        EXPECT_EQ(entries[0].type, ZipEntryType::File);
        // Method 8 is deflate and 0 is stored, so the level chosen for an entry decides its
        // method: level 6 gives 8 and level 0 gives 0.
        EXPECT_EQ(entries[0].method, 8);
        EXPECT_EQ(entries[1].method, 0);
        EXPECT_EQ(entries[0].unixPermissions(), 0644u);
        EXPECT_EQ(entries[1].unixPermissions(), 0600u);
        EXPECT_EQ(entries[2].unixPermissions(), 0755u);
        EXPECT_EQ(entries[0].modified, modified);
        EXPECT_EQ(reader.read(entries[0]), QByteArray("1 A"));
        EXPECT_EQ(reader.read(entries[1]), QByteArray("L"));
        EXPECT_EQ(reader.read(entries[3]), big);
        // The 200 KiB entry must arrive in more than one piece, and the pieces joined in order
        // must give the whole content.
        int pieces = 0;
        QByteArray joined;
        reader.readChunks(entries[3], [&](QByteArrayView piece) {
            ++pieces;
            joined.append(piece);
        });
        EXPECT_GT(pieces, 1);
        EXPECT_EQ(joined, big);
    }
}

// A shared read gives what a plain read gives, for every kind of entry and
// source; the pieces of an in-memory archive outlive the reader and the
// caller's bytes, and changing one changes nothing else.
TEST(ZipArchive, SharedReadsGiveWhatPlainReadsGive)
{
    const QString path = pathIn(QStringLiteral("mixed.zip"));
    writeBytes(path, mixedArchive());
    QList<QByteArray> pieces;
    for (bool fromMemory : {false, true}) {
        // Held in an optional so that the reset below can drop the caller's copy at a chosen
        // moment, while the pieces collected from it are still in use.
        std::optional<QByteArray> bytes = readBytes(path);
        ZipReader reader = fromMemory ? ZipReader::openBytes(*bytes) : ZipReader::openFile(path);
        for (const ZipEntryInfo &entry : reader.entries()) {
            if (entry.isFile()) {
                const QByteArray plain = reader.read(entry);
                EXPECT_EQ(reader.readShared(entry), plain) << entry.name.toStdString() << " from memory " << fromMemory;
                if (fromMemory) {
                    pieces.append(reader.readShared(entry));
                }
            }
        }
        bytes.reset();
    }
    // A fresh archive with the same content gives the reference values. The comparison comes after
    // the first readers and their bytes are gone, so it also shows that the pieces still hold
    // their data.
    ZipReader again = ZipReader::openBytes(mixedArchive());
    QList<QByteArray> expected;
    for (const ZipEntryInfo &entry : again.entries()) {
        if (entry.isFile()) {
            expected.append(again.read(entry));
        }
    }
    ASSERT_EQ(pieces, expected);
    // Entries 2 and 3 are the stored one-byte files, neighbours in the buffer.
    ASSERT_EQ(pieces[2].size(), 1);
    ASSERT_EQ(pieces[3].size(), 1);
    // If a shared piece points into the archive's buffer, appending or writing must first give it
    // memory of its own. Growing in place would run over the bytes that follow it, and the loop
    // below would find other pieces changed.
    pieces[2].append("tail");
    pieces[3][0] = '!';
    pieces.last().append(QByteArray(1000, 'z'));
    EXPECT_EQ(pieces[2], expected[2] + "tail");
    // The bound leaves out the last piece, and the condition pieces 2 and 3, since these three
    // were changed on purpose.
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
        if (i != 2 && i != 3) {
            EXPECT_EQ(pieces[i], expected[i]) << i;
        }
    }
}

// Extraction takes entries from helper threads in list order: each one's
// content as a plain read gives it, the large ones left to the caller, a
// corrupt one's error at its turn without stopping the rest, and a
// prefetcher dropped halfway stops its helpers.
TEST(ZipArchive, PrefetchedEntriesComeInOrderWithTheirErrors)
{
    // The content is intact and only the recorded checksum is wrong, so the entry opens normally
    // and fails when its data is checked.
    RawZipEntry badCrc = rawFile(QStringLiteral("crc.txt"), QByteArray("hello"));
    badCrc.crc = 12345;
    const QByteArray withCorrupt = buildRawZip({rawFile(QStringLiteral("a.txt"), QByteArray("first")), badCrc,
                                                rawFile(QStringLiteral("b.txt"), QByteArray("last"))});
    const QString path = pathIn(QStringLiteral("prefetched.zip"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(mixedArchive());
    }
    for (bool fromMemory : {false, true}) {
        SCOPED_TRACE(fromMemory ? "from memory" : "from a file");
        ZipReader reader = fromMemory ? ZipReader::openBytes(readBytes(path)) : ZipReader::openFile(path);
        const QList<ZipEntryInfo> entries = reader.entries();
        {
            // The last argument is the size limit: entries above 100000 bytes come back without
            // content, so that the caller reads them itself. Here these are the ten of 300000
            // bytes.
            ZipPrefetcher prefetched(reader, entries, 3, 100000);
            for (const ZipEntryInfo &entry : entries) {
                // next() does not say which entry it returns. The caller must walk the same list
                // in the same order and call it once per entry, also for those that come back
                // empty.
                const std::optional<QByteArray> content = prefetched.next();
                ASSERT_EQ(content.has_value(), entry.size <= 100000) << entry.name.toStdString();
                if (content) {
                    EXPECT_EQ(*content, reader.read(entry)) << entry.name.toStdString();
                }
            }
            // One call more than there are entries is an error, not an empty result, so it cannot
            // be mistaken for a large entry.
            EXPECT_NE(zipErrorOf([&] { prefetched.next(); }), QStringLiteral("<no error>"));
        }
        // Destroyed after one of 53 entries, with work still to do. It is declared after the
        // reader and so goes first, which means its helpers must be done before the reader they
        // use disappears.
        ZipPrefetcher dropped(reader, entries, 2);
        EXPECT_TRUE(dropped.next().has_value());
    }

    ZipReader corrupt = ZipReader::openBytes(withCorrupt);
    ZipPrefetcher prefetched(corrupt, corrupt.entries(), 2);
    EXPECT_EQ(prefetched.next(), QByteArray("first"));
    // The error is thrown by the call that would have returned the entry, in the caller's thread.
    // The next call goes on with the entry after it.
    EXPECT_TRUE(zipErrorOf([&] { prefetched.next(); }).contains(QStringLiteral("checksum")));
    EXPECT_EQ(prefetched.next(), QByteArray("last"));
}

TEST(ZipArchive, InMemoryWriterGivesTheArchiveBytes)
{
    ZipWriter writer = ZipWriter::toMemory();
    // An empty date-time is accepted here as well, so a caller without a known time need not make
    // one up.
    writer.addFile(QStringLiteral("a.txt"), QByteArray("alpha"), {1, {}, 0644});
    // Zip times cannot hold 1970; the earliest zip time stands in.
    writer.addFile(QStringLiteral("old.txt"), QByteArray("beta"), {1, QDateTime::fromSecsSinceEpoch(0), 0644});
    const QByteArray bytes = writer.finish();
    ZipReader reader = ZipReader::openBytes(bytes);
    ASSERT_EQ(reader.entries().size(), 2);
    EXPECT_EQ(reader.read(reader.entries()[0]), QByteArray("alpha"));
    EXPECT_EQ(reader.entries()[1].modified, QDateTime(QDate(1980, 1, 1), QTime(0, 0)));
}

TEST(ZipArchive, AnUnfinishedWriterLeavesNoFile)
{
    const QString path = pathIn(QStringLiteral("never.zip"));
    {
        ZipWriter writer = ZipWriter::toFile(path);
        writer.addFile(QStringLiteral("a.txt"), QByteArray("alpha"));
    }
    EXPECT_FALSE(QFile::exists(path));
    // Looks for any file whose name starts with "never", so a partly written file left beside the
    // target under a longer name is found too.
    EXPECT_TRUE(QDir(testRoot()).entryList({QStringLiteral("never*")}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST(ZipArchive, ClassifiesSymlinksDevicesAndOddNames)
{
    // The names are set as raw bytes because these cases need exact encodings. With the UTF-8 flag
    // cleared, bytes that form valid UTF-8 are still read as UTF-8 (E6 95 B0 is one character),
    // and others are taken as Latin-1, where E9 is é.
    RawZipEntry latin1 = rawFile(QString(), QByteArray("x"));
    latin1.name = QByteArray("caf\xE9.txt");
    latin1.flags = 0;
    RawZipEntry unflaggedUtf8 = rawFile(QString(), QByteArray("y"));
    unflaggedUtf8.name = QByteArray("\xE6\x95\xB0.txt");
    unflaggedUtf8.flags = 0;
    // The upper half of the external attributes, where Unix systems keep the mode, is zero here.
    // The entry must then count as a plain file with permissions 0, not as a special one.
    RawZipEntry dosFile = rawFile(QStringLiteral("dos.txt"), QByteArray("d"));
    dosFile.versionMadeBy = 20;
    dosFile.externalAttributes = 0x20;
    const QByteArray bytes = buildRawZip({
        rawSymlink(QStringLiteral("link.txt"), QByteArray("/etc/passwd")),
        rawDevice(QStringLiteral("dev.txt")),
        rawFile(QStringLiteral("a\\b.txt"), QByteArray("b")),
        rawDirectory(QStringLiteral("folder/")),
        latin1,
        unflaggedUtf8,
        dosFile,
    });
    ZipReader reader = ZipReader::openBytes(bytes);
    const QList<ZipEntryInfo> entries = reader.entries();
    ASSERT_EQ(entries.size(), 7);
    EXPECT_EQ(entries[0].type, ZipEntryType::Symlink);
    // isFile() is true for a symlink too, and reading it gives the link's target. Code that must
    // not treat links as ordinary files has to look at type.
    EXPECT_TRUE(entries[0].isFile());
    EXPECT_EQ(reader.read(entries[0]), QByteArray("/etc/passwd"));
    EXPECT_EQ(entries[1].type, ZipEntryType::Special);
    // The backslash stays part of the name. It is not turned into a folder separator, so code that
    // builds paths from names has to deal with it.
    EXPECT_EQ(entries[2].name, QStringLiteral("a\\b.txt"));
    EXPECT_EQ(entries[2].type, ZipEntryType::File);
    EXPECT_EQ(entries[3].type, ZipEntryType::Directory);
    EXPECT_EQ(entries[4].name, QStringLiteral("café.txt"));
    EXPECT_EQ(entries[5].name, QStringLiteral("数.txt"));
    EXPECT_EQ(entries[6].type, ZipEntryType::File);
    EXPECT_EQ(entries[6].unixPermissions(), 0u);
}

TEST(ZipArchive, NamesFlaggedUtf8MustBeUtf8)
{
    RawZipEntry bad = rawFile(QString(), QByteArray("x"));
    bad.name = QByteArray("caf\xE9.txt"); // Latin-1 bytes under the UTF-8 flag
    // The error comes from opening, not from reading the entry: a single bad name makes the whole
    // archive unusable.
    const QString error = zipErrorOf([&] { ZipReader::openBytes(buildRawZip({bad})); });
    EXPECT_TRUE(error.contains(QStringLiteral("is flagged UTF-8 but is not UTF-8"))) << error.toStdString();
}

TEST(ZipArchive, LargeExtraFieldsAreSkippedNotWalkedByteByByte)
{
    QList<RawZipEntry> entries;
    for (int i = 0; i < 4; ++i) {
        RawZipEntry entry = rawFile(QStringLiteral("f%1.txt").arg(i), QByteArray::number(i));
        // 0xFFFF is the longest extra field a zip header can declare. Read as extra records, the
        // zeros are 16383 empty ones of four bytes each, and the four fields together make the
        // central directory larger than 256 KiB.
        entry.centralExtra = QByteArray(0xFFFF, '\0');
        entries.append(entry);
    }
    const QString path = pathIn(QStringLiteral("extra.zip"));
    writeRawZip(path, entries);
    ZipReader reader = ZipReader::openFile(path);
    ASSERT_EQ(reader.entries().size(), 4);
    EXPECT_EQ(reader.read(reader.entries()[3]), QByteArray("3"));
}

TEST(ZipArchive, RejectsArchivesThatAreNotWhole)
{
    ZipWriter writer = ZipWriter::toMemory();
    writer.addFile(QStringLiteral("contents.txt"), QByteArray(4000, 'c'));
    writer.addFile(QStringLiteral("1_lecture.txt"), QByteArray("L"));
    const QByteArray good = writer.finish();

    // Each of these must fail on opening with the same "unreadable" message. The end record
    // without a comment is 22 bytes, so cutting 5 leaves its signature in place but not its last
    // fields.
    const struct {
        const char *what;
        QByteArray bytes;
    } cases[] = {
        {"empty file", QByteArray()},
        {"not a zip", QByteArray("this is plain text, not an archive at all")},
        {"cut before the central directory", good.left(good.size() / 2)},
        {"cut inside the end record", good.left(good.size() - 5)},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(zipErrorOf([&] { ZipReader::openBytes(c.bytes); }).contains(QStringLiteral("unreadable")))
            << c.what;
    }
    // A file that cannot be opened has a message of its own, so it can be told apart from one that
    // is damaged.
    const QString missing = pathIn(QStringLiteral("missing.zip"));
    EXPECT_TRUE(zipErrorOf([&] { ZipReader::openFile(missing); }).startsWith(QStringLiteral("Cannot open zip archive")));

    // A valid archive without entries is simply empty.
    EXPECT_TRUE(ZipReader::openBytes(ZipWriter::toMemory().finish()).entries().isEmpty());
}

// Stored and deflated entries, whole or piece by piece, from a file or from
// memory: each corrupt entry is refused the same way on every path.
TEST(ZipArchive, DetectsCorruptEntryData)
{
    RawZipEntry badCrc = rawFile(QStringLiteral("crc.txt"), QByteArray("hello"));
    badCrc.crc = 12345;
    // The payload replaces the stored bytes, while size and checksum still describe the original
    // text. The text has no '#', so exactly one byte differs, the length is right, and only the
    // checksum can reveal it.
    RawZipEntry flippedByte = rawFile(QStringLiteral("flipped.txt"), lectureText(5000));
    flippedByte.payload = lectureText(5000);
    (*flippedByte.payload)[4321] = '#';
    RawZipEntry shortData = rawFile(QStringLiteral("short.txt"), QByteArray("hello"));
    // Five bytes are present. Declaring 50 makes the data end too early, and declaring 3 in the
    // next entry leaves bytes over; each has its own message.
    shortData.declaredSize = 50;
    RawZipEntry longData = rawFile(QStringLiteral("long.txt"), QByteArray("hello"));
    longData.declaredSize = 3;
    RawZipEntry garbage = rawFile(QStringLiteral("garbage.txt"), QByteArray("hello world"));
    garbage.deflate = true;
    // The low three bits of 0xFF announce a final block of the reserved type 3, so inflating fails
    // at the very first block.
    garbage.payload = QByteArray("\xFF\xFF\xFF\xFF not deflate");
    RawZipEntry truncatedStream = rawFile(QStringLiteral("trunc.txt"), QByteArray(10000, 'q'));
    truncatedStream.deflate = true;
    // The first five bytes are good deflate data, but the stream stops before its end. This is
    // reported as bad deflate data, not as "truncated", which is the message for stored data that
    // is too short.
    truncatedStream.payload = rawDeflate(QByteArray(10000, 'q')).left(5);
    RawZipEntry deflatedBadCrc = rawFile(QStringLiteral("deflated-crc.txt"), lectureText(3000));
    deflatedBadCrc.deflate = true;
    deflatedBadCrc.crc = 6789;
    const struct {
        const char *name;
        const char *error;
    } expected[] = {
        {"crc.txt", "checksum mismatch"},       {"flipped.txt", "checksum mismatch"},
        {"short.txt", "truncated"},             {"long.txt", "larger than it declares"},
        {"garbage.txt", "bad deflate data"},    {"trunc.txt", "bad deflate data"},
        {"deflated-crc.txt", "checksum mismatch"},
    };
    const QString path = pathIn(QStringLiteral("corrupt.zip"));
    writeRawZip(path, {badCrc, flippedByte, shortData, longData, garbage, truncatedStream, deflatedBadCrc});
    for (bool fromMemory : {false, true}) {
        ZipReader reader = fromMemory ? ZipReader::openBytes(readBytes(path)) : ZipReader::openFile(path);
        ASSERT_EQ(reader.entries().size(), qsizetype(std::size(expected)));
        for (const auto &c : expected) {
            const auto entry = std::find_if(reader.entries().cbegin(), reader.entries().cend(),
                                            [&](const ZipEntryInfo &e) { return e.name == QLatin1String(c.name); });
            ASSERT_NE(entry, reader.entries().cend()) << c.name;
            const QString whole = zipErrorOf([&] { reader.read(*entry); });
            // Reading in pieces must give the same message as reading the whole entry, not merely
            // fail as well.
            const QString pieces = zipErrorOf([&] { reader.readChunks(*entry, [](QByteArrayView) {}); });
            EXPECT_TRUE(whole.contains(QLatin1String(c.error))) << c.name << " from memory " << fromMemory << ": "
                                                                << whole.toStdString();
            EXPECT_EQ(whole, pieces) << c.name << " from memory " << fromMemory;
        }
    }
}

// The data starts after the local header's own name and extra field, which
// may be longer than the central directory's record of them.
TEST(ZipArchive, DataFollowsTheLocalHeaderWhateverItsLength)
{
    QList<RawZipEntry> entries;
    for (bool deflate : {false, true}) {
        for (int extra : {0, 8, 100, 4000}) {
            RawZipEntry entry = rawFile(QStringLiteral("%1-%2.txt").arg(deflate).arg(extra), lectureText(2000 + extra));
            entry.deflate = deflate;
            // Only the local header gets the extra field. A reader that worked out the start of
            // the data from the central directory would begin too early, by 100 bytes when extra
            // is 100, and return header bytes as content.
            entry.localExtra = QByteArray(extra, 'e');
            entries.append(entry);
        }
    }
    const QString path = pathIn(QStringLiteral("extra.zip"));
    writeRawZip(path, entries);
    for (bool fromMemory : {false, true}) {
        ZipReader reader = fromMemory ? ZipReader::openBytes(readBytes(path)) : ZipReader::openFile(path);
        ASSERT_EQ(reader.entries().size(), entries.size());
        for (qsizetype i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(reader.read(reader.entries()[i]), entries[i].data) << reader.entries()[i].name.toStdString();
            QByteArray joined;
            reader.readChunks(reader.entries()[i], [&](QByteArrayView piece) { joined.append(piece); });
            EXPECT_EQ(joined, entries[i].data) << reader.entries()[i].name.toStdString();
        }
    }
}

TEST(ZipArchive, RefusesEncryptedAndUnknownMethods)
{
    RawZipEntry encrypted = rawFile(QStringLiteral("secret.txt"), QByteArray("x"));
    encrypted.flags |= 0x0001;
    // Opening succeeds, and only reading the entry throws. Archives with such entries can
    // therefore still be listed and their other entries used.
    ZipReader reader = ZipReader::openBytes(buildRawZip({encrypted}));
    EXPECT_THROW(reader.read(reader.entries()[0]), ZipUnsupportedEntryError);

    QByteArray bytes = buildRawZip({rawFile(QStringLiteral("m.txt"), QByteArray("x"))});
    // Compression method 12 (bzip2) in both headers.
    bytes[8] = 12;
    const qsizetype central = bytes.indexOf(QByteArray("PK\x01\x02", 4));
    bytes[central + 10] = 12;
    ZipReader other = ZipReader::openBytes(bytes);
    EXPECT_THROW(other.read(other.entries()[0]), ZipUnsupportedEntryError);
}

TEST(ZipArchive, StopsAtTheSizeAndCountLimitsBeforeInflating)
{
    // 64 MiB of zeros deflate to about 64 KiB; ten of them declare 640 MiB.
    const QByteArray zeros(64 * 1024 * 1024, '\0');
    const QByteArray deflated = rawDeflate(zeros, 9);
    // Size and checksum are true for these entries, so nothing but the size limit can refuse them.
    const quint32 crc = crc32Of(zeros);
    QList<RawZipEntry> bomb;
    for (int i = 0; i < 10; ++i) {
        RawZipEntry entry = rawFile(QStringLiteral("zeros%1.txt").arg(i), QByteArray());
        entry.deflate = true;
        entry.payload = deflated;
        entry.declaredSize = zeros.size();
        entry.crc = crc;
        bomb.append(entry);
    }
    const QByteArray bytes = buildRawZip(bomb);
    EXPECT_LT(bytes.size(), 2 * 1024 * 1024);
    // The refusal comes while opening, from the sum of the declared sizes. No entry has to be read
    // for it.
    EXPECT_TRUE(zipErrorOf([&] { ZipReader::openBytes(bytes); }).contains(QStringLiteral("too large")));

    // One entry that declares a small size cannot make the reader inflate more.
    RawZipEntry liar = bomb.first();
    liar.declaredSize = 1000;
    ZipReader reader = ZipReader::openBytes(buildRawZip({liar}));
    EXPECT_FALSE(zipErrorOf([&] { reader.read(reader.entries()[0]); }).isEmpty());

    // Only the entry limit is lowered, and three entries exceed it by one. This too is checked
    // while opening.
    ZipLimits fewEntries;
    fewEntries.maxEntries = 2;
    const QByteArray three = buildRawZip({rawFile(QStringLiteral("a"), "1"), rawFile(QStringLiteral("b"), "2"),
                                          rawFile(QStringLiteral("c"), "3")});
    EXPECT_TRUE(zipErrorOf([&] { ZipReader::openBytes(three, fewEntries); }).contains(QStringLiteral("too many entries")));
}

TEST(ZipArchive, FileTimesAreWrittenAsTheLocalTimeOfTheirZone)
{
    // A zone with summer time: a file time must land on the same local time
    // as a date-time converted by Qt, on either side of a change and beyond
    // the zip range.
    const QByteArray savedZone = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    // The C library may keep using the old zone until tzset() is called, so each change of TZ
    // needs it. The guard puts the zone back even when an ASSERT leaves the test early, because
    // other tests expect local time to be UTC.
    tzset();
    const auto restoreZone = qScopeGuard([&savedZone] {
        qputenv("TZ", savedZone);
        tzset();
    });
    // The switch to summer time is at 01:00 UTC on 31 March: 00:59:59 UTC is 01:59:59 in Berlin,
    // and one second later it is 03:00:00. The years 1975 and 2200 lie outside the zip range of
    // 1980 to 2107.
    const QList<QDateTime> times = {
        QDateTime(QDate(2024, 1, 15), QTime(9, 0, 7), Qt::UTC),
        QDateTime(QDate(2024, 7, 1), QTime(12, 0, 0, 999), Qt::UTC),
        QDateTime(QDate(2024, 3, 31), QTime(0, 59, 59), Qt::UTC), // an instant before the switch
        QDateTime(QDate(2024, 3, 31), QTime(1, 0, 0), Qt::UTC),
        QDateTime(QDate(1975, 6, 1), QTime(0, 0), Qt::UTC),
        QDateTime(QDate(2200, 6, 1), QTime(0, 0), Qt::UTC),
    };
    ZipWriter writer = ZipWriter::toMemory();
    for (const QDateTime &time : times) {
        // This overload takes milliseconds since the epoch and leaves the conversion to local time
        // to the writer. The entry after it has the same instant converted by Qt, so each time
        // fills two neighbouring places.
        writer.addFile(QStringLiteral("file.txt"), QByteArray("x"), {}, time.toMSecsSinceEpoch());
        writer.addFile(QStringLiteral("qt.txt"), QByteArray("x"), {6, time.toLocalTime(), 0644});
    }
    ZipReader reader = ZipReader::openBytes(writer.finish());
    ASSERT_EQ(reader.entries().size(), 2 * times.size());
    for (qsizetype i = 0; i < times.size(); ++i) {
        SCOPED_TRACE(times[i].toString(Qt::ISODate).toStdString());
        EXPECT_EQ(reader.entries()[2 * i].modified, reader.entries()[2 * i + 1].modified);
    }
    // These fixed values make sure that both ways are not wrong together. Entry 2 is the second
    // time: 12:00 UTC in July is 14:00 in Berlin, and the 999 ms are dropped. Entry 8 is the
    // fifth, from 1975, moved up to the earliest zip time.
    EXPECT_EQ(reader.entries()[2].modified, QDateTime(QDate(2024, 7, 1), QTime(14, 0, 0)));
    EXPECT_EQ(reader.entries()[8].modified, QDateTime(QDate(1980, 1, 1), QTime(0, 0)));
}
