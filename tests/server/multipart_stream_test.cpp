/*
 * Builds multipart/form-data bodies as strings and runs them through MultipartStream, checking
 * that the result does not depend on how the bytes are cut. part() frames one part, readInPieces()
 * parses a body with a fresh stream, and the stream's two callbacks collect what they are given
 * into a ReadBody for the tests to compare. The helpers and the literal bodies share the boundary
 * XyZ, so it has to change in all of them together. The last test needs no stream and reads the
 * boundary from a Content-Type value.
 */
#include "server/multipart_stream.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

namespace corvida::server {
namespace {

struct ReadPart {
    std::string name;
    std::string fileName;
    std::string contentType;
    std::string bytes;
    int chunks = 0;
};

// A piece size that stands for the whole body held by the caller and
// parsed where it lies (parseWhole).
constexpr std::size_t kWhole = 0;

struct ReadBody {
    bool valid = false;
    std::vector<ReadPart> parts;
};

// Feeds `body` in pieces of `pieceBytes`, as network reads would bring it,
// or parses it whole (kWhole).
ReadBody readInPieces(const std::string &body, std::size_t pieceBytes, MultipartLimits limits = {},
                      bool *overLimit = nullptr)
{
    ReadBody read;
    MultipartStream stream(
        "XyZ",
        [&](const httplib::MultipartFormData &part) {
            read.parts.push_back({part.name, part.filename, part.content_type, {}});
            return true;
        },
        [&](const char *data, std::size_t length) {
            // Bytes go to the newest part, so the part callback must have run first: back() on an
            // empty vector is undefined.
            read.parts.back().bytes.append(data, length);
            ++read.parts.back().chunks;
            return true;
        },
        limits);
    if (pieceBytes == kWhole) {
        read.valid = stream.parseWhole(body.data(), body.size());
        // A part without bytes may bring no data callback, hence at most one chunk rather than
        // exactly one.
        for (const ReadPart &part : read.parts) {
            EXPECT_LE(part.chunks, 1) << part.name << ": a whole body's part comes in one piece";
        }
    } else {
        bool fed = true;
        // Stops at the first refused piece. The last piece is trimmed: 12 bytes in pieces of 5 go
        // in as 5, 5 and 2. A step of 0 would never advance, which is why kWhole takes the other
        // branch.
        for (std::size_t at = 0; at < body.size() && fed; at += pieceBytes) {
            fed = stream.feed(body.data() + at, std::min(pieceBytes, body.size() - at));
        }
        // An empty body skips the loop, so finish() alone decides whether it is valid.
        read.valid = stream.finish() && fed;
    }
    if (overLimit) {
        *overLimit = stream.overLimit();
    }
    return read;
}

// The line break after the bytes belongs to the next delimiter, not to the part. Results can be
// joined end to end, but the caller must add the closing --XyZ-- line.
std::string part(const std::string &headers, const std::string &bytes)
{
    return "--XyZ\r\n" + headers + "\r\n\r\n" + bytes + "\r\n";
}

TEST(MultipartStream, PartsArriveWholeHoweverTheBodyIsCut)
{
    // Bytes that start like the delimiter without being one, across more
    // than one block.
    std::string large(2 * MultipartStream::kBlockBytes + 77, 'a');
    // Differs from the delimiter in its last letter and straddles offset kBlockBytes of the part's
    // bytes.
    large.replace(MultipartStream::kBlockBytes - 3, 8, "\r\n--XyQ");
    // The real delimiter follows directly, so a half-matched one must be given back as data and
    // the match begun again.
    large.replace(large.size() - 4, 4, "\r\n--");
    const std::string body = part("Content-Disposition: form-data; name=\"note\"", "hi; \"there\"")
        + part("content-disposition: form-data; name=\"bundle\"; filename=\"a;b.zip\"\r\nContent-Type: application/zip",
               large)
        + part("Content-Disposition: form-data; name=\"empty\"", "") + "--XyZ--\r\n";
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), body.size(), kWhole}) {
        SCOPED_TRACE(piece);
        const ReadBody read = readInPieces(body, piece);
        EXPECT_TRUE(read.valid);
        ASSERT_EQ(read.parts.size(), 3u);
        EXPECT_EQ(read.parts[0].name, "note");
        EXPECT_EQ(read.parts[0].bytes, "hi; \"there\"");
        EXPECT_EQ(read.parts[1].name, "bundle");
        EXPECT_EQ(read.parts[1].fileName, "a;b.zip");
        EXPECT_EQ(read.parts[1].contentType, "application/zip");
        // Compared inside EXPECT_TRUE so that a failure does not print the whole of both strings.
        EXPECT_TRUE(read.parts[1].bytes == large);
        EXPECT_EQ(read.parts[2].name, "empty");
        EXPECT_EQ(read.parts[2].bytes, "");
    }
}

TEST(MultipartStream, MalformedOrCutOffBodiesAreInvalid)
{
    const std::string whole = part("Content-Disposition: form-data; name=\"bundle\"", "bytes") + "--XyZ--\r\n";
    // Each body has one defect. substr(7) drops the opening "--XyZ\r\n"; taking 14 off the end
    // removes the 11 bytes of line break and closing line plus 3 of the part, leaving "by".
    const struct {
        const char *name;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"another boundary", "--Other\r\n" + whole.substr(7)},
        {"no closing boundary", part("Content-Disposition: form-data; name=\"bundle\"", "bytes")},
        {"cut in the body", whole.substr(0, whole.size() - 14)},
        {"cut in the headers", "--XyZ\r\nContent-Disposition: form-data; name=\"bun"},
        {"garbage after a delimiter", part("Content-Disposition: form-data; name=\"a\"", "x") + "--XyZ!!"},
        {"endless headers", "--XyZ\r\n" + std::string(10000, 'h')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(readInPieces(c.body, 5).valid);
        EXPECT_FALSE(readInPieces(c.body, kWhole).valid);
    }
    // The undamaged body must pass, or the refusals above would prove nothing.
    EXPECT_TRUE(readInPieces(whole, 5).valid);
    EXPECT_TRUE(readInPieces(whole, kWhole).valid);
}

TEST(MultipartStream, HeaderBlockLimitCountsEveryLineHoweverTheBytesArrive)
{
    // 300 KiB of short header lines: refused whole as well as split.
    std::string lines;
    // Each line is 44 bytes, so 6,982 of them make 307,208: no single line is long, and only their
    // sum can be refused.
    while (lines.size() < 300 * 1024) {
        lines += "X-Filler: 0123456789abcdef0123456789abcdef\r\n";
    }
    const std::string body =
        part(lines + "Content-Disposition: form-data; name=\"a\"", "x") + "--XyZ--\r\n";
    for (const std::size_t piece : {std::size_t(7), std::size_t(4096), body.size(), kWhole}) {
        SCOPED_TRACE(piece);
        EXPECT_FALSE(readInPieces(body, piece).valid);
    }
}

TEST(MultipartStream, PartsAndNameBytesAreCapped)
{
    std::string manyParts;
    for (int i = 0; i < 2000; ++i) {
        manyParts += part("Content-Disposition: form-data; name=\"f" + std::to_string(i) + "\"; filename=\"x\"", "");
    }
    manyParts += "--XyZ--\r\n";
    const std::string longName =
        part("Content-Disposition: form-data; name=\"" + std::string(3000, 'n') + "\"", "x") + "--XyZ--\r\n";
    const struct {
        const char *name;
        std::string body;
        MultipartLimits limits;
    } cases[] = {
        {"2,000 parts", manyParts, {}},
        {"a name over the name bytes", longName, {.maxParts = 256, .maxNameBytes = 2048}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool overLimit = false;
        EXPECT_FALSE(readInPieces(c.body, 4096, c.limits, &overLimit).valid);
        EXPECT_TRUE(overLimit);
    }
    // Starts as true so that the check below fails unless the helper really writes false. The same
    // 3,000-byte name passes under the default limits, so the refusal above came from the 2,048
    // cap.
    bool overLimit = true;
    EXPECT_TRUE(readInPieces(longName, 4096, {}, &overLimit).valid);
    EXPECT_FALSE(overLimit);
}

TEST(MultipartStream, ReadsTheBoundaryOfTheContentType)
{
    EXPECT_EQ(MultipartStream::boundaryOf("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(MultipartStream::boundaryOf("multipart/form-data; boundary=\"a b\"; charset=x"), "a b");
    EXPECT_EQ(MultipartStream::boundaryOf("multipart/form-data"), "");
}

} // namespace
} // namespace corvida::server
