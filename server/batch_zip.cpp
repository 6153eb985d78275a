/*
 * Builds zip archives of stored entries, either whole in a shared memory buffer or in a file
 * through a fixed piece of memory. A source is opened first, so its size can be weighed against
 * the room left before a byte is read. Contents are read straight to their final place, the CRC is
 * computed there, and the local header in front is filled in afterwards. An entry is recorded once
 * its bytes are in place, and the closing step turns those records into the central directory.
 * Answer buffers come from a process-wide budget under a mutex and go back to it on destruction.
 */
#include "server/batch_zip.h"

#include "common/errors.h"

#include <QFile>

#include <libdeflate.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace corvida::server {

namespace {

// A file writer's working memory. An entry whose header and contents fit in one piece is assembled
// there; a larger one is copied through it by addLargeFile.
constexpr std::size_t kPieceBytes = 256 * 1024;
constexpr quint16 kVersion = 20;
constexpr quint16 kFlagUtf8Names = 0x0800;
constexpr quint16 kDosDate = 0x0021; // 1980-01-01, 00:00
// These three sizes must match what the put calls write: the local header is 4 + 5*2 + 3*4 + 2*2 =
// 30 bytes before the name. Buffers and offsets are computed from them, so a field added below
// must be counted here.
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kEndRecordBytes = 22;

// Zip records are little-endian throughout.
void put16(char *&at, quint16 value)
{
    // The pointer is taken by reference and moved past the field, so a run of put calls lays out a
    // record in the order of the calls.
    at[0] = char(value & 0xff);
    at[1] = char(value >> 8);
    at += 2;
}

void put32(char *&at, quint32 value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = char((value >> (8 * i)) & 0xff);
    }
    at += 4;
}

// libdeflate's CRC runs several times zlib's on this: a batch download of a
// thousand artifacts spends milliseconds, not tens of them, on it.
quint32 crcAdd(quint32 crc, const char *data, std::size_t length)
{
    // Continues from an earlier result: 0 starts a new CRC, and passing back the last value gives
    // the CRC of all the pieces joined. addLargeFile relies on that.
    return quint32(::libdeflate_crc32(crc, data, length));
}

// Reads up to `length` bytes, fewer only at the file's end; -1 on an error.
ssize_t readFully(int file, char *into, std::size_t length)
{
    // One read may return less than asked, so it repeats until the length is reached or the file
    // ends. A length of 0 gives 0 without reading.
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::read(file, into + done, length - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += std::size_t(got);
    }
    return ssize_t(done);
}

// The memory of batch answers built in memory: every buffer, in use or kept,
// counts against the budget.
struct AnswerBudget {
    std::mutex mutex;
    std::size_t held = 0;
    std::vector<std::pair<std::unique_ptr<char[]>, std::size_t>> kept; // most recently returned last
};

// Idle buffers are at most 32 MiB apiece, so at rest they hold no more than 64 of the budget's 96
// MiB.
constexpr std::size_t kKeptBuffers = 2;

AnswerBudget &answerBudget()
{
    // Created on first use and shared by the whole process; its fields are touched under its
    // mutex.
    static AnswerBudget budget;
    return budget;
}

} // namespace

// ---- ZipSource ----

std::optional<ZipSource> ZipSource::open(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // Without an access time to write back: a batch of files just written
    // would otherwise dirty each one's inode again. Only the files' owner
    // may ask that; anyone else reads them as usual.
    int file = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (file < 0 && errno == EPERM) {
        file = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC);
    }
    if (file < 0) {
        return std::nullopt;
    }
    struct stat status {};
    // Asked of the open descriptor rather than the path, so type and size belong to the very file
    // that will be read. A directory also opens for reading, hence the check.
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(file);
        return std::nullopt;
    }
    return ZipSource(file, qint64(status.st_size));
}

ZipSource::~ZipSource()
{
    // A moved-from source holds -1 and closes nothing, so the descriptor is closed once, by its
    // last owner.
    if (m_file >= 0) {
        ::close(m_file);
    }
}

ZipSource::ZipSource(ZipSource &&other) noexcept : m_file(std::exchange(other.m_file, -1)), m_size(other.m_size) {}

// ---- BatchAnswerMemory ----

std::shared_ptr<BatchAnswerMemory> BatchAnswerMemory::take(std::size_t bytes)
{
    // Checked before rounding, which could otherwise overflow on a huge request. The limit is
    // itself a whole number of mebibytes, so rounding never passes it.
    if (bytes > kMaxAnswerBytes) {
        return nullptr;
    }
    // Whole mebibytes, so that small answers leave buffers a later one can use.
    constexpr std::size_t kUnit = 1024 * 1024;
    // 1.5 MiB becomes 2 MiB, and 0 becomes 1 MiB through the max.
    bytes = std::max(kUnit, (bytes + kUnit - 1) / kUnit * kUnit);
    AnswerBudget &budget = answerBudget();
    Buffer buffer;
    {
        std::lock_guard lock(budget.mutex);
        // The smallest kept buffer that is large enough.
        auto fit = budget.kept.end();
        for (auto it = budget.kept.begin(); it != budget.kept.end(); ++it) {
            if (it->second >= bytes && (fit == budget.kept.end() || it->second < fit->second)) {
                fit = it;
            }
        }
        if (fit != budget.kept.end()) {
            // The budget's count stays as it is: a kept buffer was already counted. Its capacity
            // may be larger than what was asked for.
            buffer = {std::move(fit->first), fit->second};
            budget.kept.erase(fit);
        } else {
            // Kept buffers too small for this one give their room back.
            while (budget.held + bytes > kBudgetBytes && !budget.kept.empty()) {
                // The longest-kept buffer goes first. With 90 MiB held, 4 and 8 of them kept, a
                // request for 16 drops both: 90 + 16 and 86 + 16 exceed 96, but 78 + 16 = 94 fits.
                budget.held -= budget.kept.front().second;
                budget.kept.erase(budget.kept.begin());
            }
            // No kept buffer is left by now; what remains counted is in use by other answers.
            if (budget.held + bytes > kBudgetBytes) {
                return nullptr;
            }
            budget.held += bytes;
            buffer.capacity = bytes;
        }
    }
    // Allocated after the lock is released, since the room is already reserved above; other
    // answers need not wait for it. A reused buffer arrives with its data and skips this.
    if (!buffer.data) {
        buffer.data = std::make_unique_for_overwrite<char[]>(bytes);
    }
    return std::shared_ptr<BatchAnswerMemory>(new BatchAnswerMemory(std::move(buffer)));
}

BatchAnswerMemory::~BatchAnswerMemory()
{
    AnswerBudget &budget = answerBudget();
    std::lock_guard lock(budget.mutex);
    // The buffer moves from in use to kept, so the count does not change here. It drops just
    // below, when a third buffer pushes out the oldest.
    budget.kept.emplace_back(std::move(m_data), m_capacity);
    if (budget.kept.size() > kKeptBuffers) {
        budget.held -= budget.kept.front().second;
        budget.kept.erase(budget.kept.begin());
    }
}

// ---- BatchZipWriter ----

BatchZipWriter::BatchZipWriter(BatchAnswerMemory &memory)
    : m_memory(&memory), m_out(memory.data()), m_capacity(memory.capacity())
{
    // Stays 0 until finish() succeeds, so an unfinished zip is never taken for a complete one.
    memory.size = 0;
}

// A file already at the path is emptied. The mode applies when the file is created: its owner
// alone may read and write it.
BatchZipWriter::BatchZipWriter(const QString &path)
    : m_file(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
{
    if (m_file < 0) {
        throw CorvidaError(QStringLiteral("Cannot create the batch download."));
    }
    m_piece = std::make_unique_for_overwrite<char[]>(kPieceBytes);
    m_out = m_piece.get();
    m_capacity = kPieceBytes;
}

BatchZipWriter::~BatchZipWriter()
{
    if (m_file >= 0) {
        ::close(m_file);
    }
}

void BatchZipWriter::writeAt(const char *data, std::size_t length, std::size_t offset)
{
    while (length > 0) {
        // Writes at an explicit offset and leaves the descriptor's own position unused. This is
        // what lets addLargeFile go back over its placeholder header.
        const ssize_t done = ::pwrite(m_file, data, length, off_t(offset));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as a failure too; otherwise the loop might never end.
        if (done <= 0) {
            throw CorvidaError(QStringLiteral("Cannot write the batch download."));
        }
        data += done;
        length -= std::size_t(done);
        offset += std::size_t(done);
    }
}

void BatchZipWriter::flush()
{
    // position() is the same before and after, because the used bytes merely become flushed ones.
    // An entry offset computed before a flush therefore stays right.
    writeAt(m_out, m_used, m_flushed);
    m_flushed += m_used;
    m_used = 0;
}

bool BatchZipWriter::append(const char *data, std::size_t length)
{
    if (length <= room()) {
        std::memcpy(m_out + m_used, data, length);
        m_used += length;
        return true;
    }
    if (m_memory) {
        return false;
    }
    // From here on the writer has a file. With 200 KiB in the piece and 300 KiB to append, the 200
    // are flushed, the 300 exceed even the empty piece and go straight to the file, and m_flushed
    // ends at 500 KiB.
    flush();
    if (length <= room()) {
        std::memcpy(m_out, data, length);
        m_used = length;
    } else {
        writeAt(data, length, m_flushed);
        m_flushed += length;
    }
    return true;
}

namespace {

void putLocalHeader(char *at, const QByteArray &name, quint32 crc, quint32 size)
{
    // The caller provides room for 30 bytes plus the name. The pointer is a copy here, so the
    // caller's own does not move.
    put32(at, 0x04034b50);
    put16(at, kVersion);
    put16(at, kFlagUtf8Names);
    put16(at, 0); // stored
    put16(at, 0); // time
    put16(at, kDosDate);
    put32(at, crc);
    put32(at, size); // compressed
    put32(at, size); // uncompressed
    put16(at, quint16(name.size()));
    put16(at, 0); // extra field length
    std::memcpy(at, name.constData(), std::size_t(name.size()));
}

} // namespace

BatchZipWriter::Added BatchZipWriter::addFile(const QString &name, ZipSource &source)
{
    Entry entry{.name = name.toUtf8(), .crc = 0, .size = 0, .offset = quint32(position())};
    const std::size_t header = kLocalHeaderBytes + std::size_t(entry.name.size());
    const auto size = std::size_t(source.size());
    // Returns before anything is read, so the source is still at its start and can be added to
    // another writer.
    if (header + size > room()) {
        if (m_memory) {
            return Added::NoRoom;
        }
        flush();
        // The piece is empty now, so its whole 256 KiB is on offer. A 100,000-byte file with a
        // 12-byte name needs 100,042 and fits; one of 300,000 bytes does not.
        if (header + size > room()) {
            return addLargeFile(std::move(entry), source);
        }
    }
    // Read straight to its place behind its header, which is written once
    // the CRC is known. Stored files are never rewritten in place, so the
    // size the file had when opened is all of it.
    char *at = m_out + m_used;
    const ssize_t read = readFully(source.descriptor(), at + header, size);
    if (read < 0) {
        // Nothing to undo: m_used has not moved, so the next entry overwrites whatever was read.
        return Added::Unreadable;
    }
    entry.size = quint32(read);
    entry.crc = crcAdd(0, at + header, std::size_t(read));
    putLocalHeader(at, entry.name, entry.crc, entry.size);
    m_used += header + std::size_t(read);
    m_entries.push_back(std::move(entry));
    return Added::Yes;
}

BatchZipWriter::Added BatchZipWriter::addFiles(const std::vector<NamedSource> &files, const SideBySide &sideBySide)
{
    // A writer to a file answers NoRoom whatever the sizes; its files go through addFile.
    if (!m_memory) {
        return Added::NoRoom;
    }
    struct Planned {
        Entry entry;
        std::size_t at = 0; // of its header, from m_out + m_used
        std::size_t size = 0;
        ssize_t read = 0;
    };
    std::vector<Planned> planned;
    planned.reserve(files.size());
    std::size_t used = 0;
    for (const NamedSource &file : files) {
        Planned next{.entry = {.name = file.name.toUtf8(), .crc = 0, .size = 0, .offset = 0},
                     .at = used,
                     .size = std::size_t(file.source->size())};
        next.entry.offset = quint32(position() + used);
        // Places are fixed before any read. Two files of 100 and 200 bytes with 5-byte names: the
        // first header is at 0 and takes 135 in all, the second is at 135 with its data from 170,
        // and the total is 370.
        used += kLocalHeaderBytes + std::size_t(next.entry.name.size()) + next.size;
        if (used > room()) {
            return Added::NoRoom;
        }
        planned.push_back(std::move(next));
    }
    char *const out = m_out + m_used;
    // The jobs need no lock: each writes its own element of planned and its own stretch of memory,
    // and the vector no longer grows. All jobs must be done when this returns, as the results are
    // read right after.
    sideBySide(planned.size(), [&](std::size_t i) {
        Planned &file = planned[i];
        char *data = out + file.at + kLocalHeaderBytes + std::size_t(file.entry.name.size());
        file.read = readFully(files[i].source->descriptor(), data, file.size);
        if (file.read == ssize_t(file.size)) {
            file.entry.crc = crcAdd(0, data, file.size);
        }
    });
    // Checked for the whole batch before any entry is recorded; a single short read leaves the zip
    // as it was.
    for (const Planned &file : planned) {
        if (file.read != ssize_t(file.size)) {
            return Added::Unreadable;
        }
    }
    for (Planned &file : planned) {
        file.entry.size = quint32(file.size);
        putLocalHeader(out + file.at, file.entry.name, file.entry.crc, file.entry.size);
        m_entries.push_back(std::move(file.entry));
    }
    // Moved last: until here the bytes lie in room that still counts as free.
    m_used += used;
    return Added::Yes;
}

// A file larger than the piece passes through it to the file, and its
// header is written over the placeholder once its CRC is known.
BatchZipWriter::Added BatchZipWriter::addLargeFile(Entry entry, ZipSource &source)
{
    // Called with the piece just flushed, so m_flushed equals entry.offset and the piece is free
    // to serve as the copy buffer.
    const std::size_t header = kLocalHeaderBytes + std::size_t(entry.name.size());
    std::vector<char> headerBytes(header, '\0');
    writeAt(headerBytes.data(), header, m_flushed);
    std::size_t copied = 0;
    quint32 crc = 0;
    while (true) {
        // A 600,000-byte file comes in reads of 262,144, 262,144 and 75,712 bytes, then 0, which
        // ends the loop.
        const ssize_t read = readFully(source.descriptor(), m_out, m_capacity);
        if (read < 0) {
            // Nothing of it stays: the zip ends where the entry began.
            if (::ftruncate(m_file, off_t(entry.offset)) != 0) {
                throw CorvidaError(QStringLiteral("Cannot write the batch download."));
            }
            return Added::Unreadable;
        }
        if (read == 0) {
            break;
        }
        crc = crcAdd(crc, m_out, std::size_t(read));
        writeAt(m_out, std::size_t(read), m_flushed + header + copied);
        copied += std::size_t(read);
    }
    entry.crc = crc;
    entry.size = quint32(copied);
    putLocalHeader(headerBytes.data(), entry.name, entry.crc, entry.size);
    writeAt(headerBytes.data(), header, entry.offset);
    // Moved only after the header is in place. On the failure path above it still points at the
    // entry's start, so the next entry begins there.
    m_flushed += header + copied;
    m_entries.push_back(std::move(entry));
    return Added::Yes;
}

bool BatchZipWriter::addBytes(const QString &name, const QByteArray &data)
{
    Entry entry{.name = name.toUtf8(),
                .crc = crcAdd(0, data.constData(), std::size_t(data.size())),
                .size = quint32(data.size()),
                .offset = quint32(position())};
    std::vector<char> header(kLocalHeaderBytes + std::size_t(entry.name.size()));
    putLocalHeader(header.data(), entry.name, entry.crc, entry.size);
    // Header and data are checked together, because two separate appends could leave a header
    // without its data. The results of both appends can then be ignored: with a file, a failure
    // throws.
    if (m_memory && header.size() + std::size_t(data.size()) > room()) {
        return false;
    }
    append(header.data(), header.size());
    append(data.constData(), std::size_t(data.size()));
    m_entries.push_back(std::move(entry));
    return true;
}

bool BatchZipWriter::finish()
{
    // Taken before the directory is appended, as the end record must point at its start.
    const auto directoryOffset = quint32(position());
    std::size_t directorySize = 0;
    for (const Entry &entry : m_entries) {
        directorySize += kCentralHeaderBytes + std::size_t(entry.name.size());
    }
    // Sized exactly beforehand, since the puts check no bounds: two entries with 5-byte names need
    // 2 * 51 + 22 = 124 bytes.
    std::vector<char> directory(directorySize + kEndRecordBytes);
    char *at = directory.data();
    for (const Entry &entry : m_entries) {
        put32(at, 0x02014b50);
        put16(at, kVersion); // made by
        put16(at, kVersion); // needed
        put16(at, kFlagUtf8Names);
        put16(at, 0); // stored
        put16(at, 0); // time
        put16(at, kDosDate);
        put32(at, entry.crc);
        put32(at, entry.size);
        put32(at, entry.size);
        put16(at, quint16(entry.name.size()));
        put16(at, 0); // extra field length
        put16(at, 0); // comment length
        put16(at, 0); // disk
        put16(at, 0); // internal attributes
        put32(at, 0600u << 16);
        put32(at, entry.offset);
        std::memcpy(at, entry.name.constData(), std::size_t(entry.name.size()));
        at += entry.name.size();
    }
    put32(at, 0x06054b50);
    put16(at, 0);
    put16(at, 0);
    // Written twice: the entries on this disk and those in all, which are the same in a zip of one
    // part.
    put16(at, quint16(m_entries.size()));
    put16(at, quint16(m_entries.size()));
    put32(at, quint32(directorySize));
    put32(at, directoryOffset);
    put16(at, 0); // comment length
    // Memory may hold the entries and still lack room for the directory; the answer's size then
    // stays 0.
    if (!append(directory.data(), directory.size())) {
        return false;
    }
    if (m_memory) {
        m_memory->size = m_used;
        return true;
    }
    flush();
    // Cleared before closing, so the destructor does not close it again even when the throw below
    // happens. The close is checked because it can report a write that failed late.
    const int file = std::exchange(m_file, -1);
    if (::close(file) != 0) {
        throw CorvidaError(QStringLiteral("Cannot write the batch download."));
    }
    return true;
}

} // namespace corvida::server
