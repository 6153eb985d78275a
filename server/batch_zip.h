#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvida::server {

// A stored file opened for a batch zip: its size is known before any of its
// bytes are read, so a caller can decide whether it fits.
class ZipSource {
public:
    // None when the path is not a regular file that can be opened.
    static std::optional<ZipSource> open(const QString &path);
    ~ZipSource();
    ZipSource(ZipSource &&other) noexcept;
    ZipSource &operator=(ZipSource &&) = delete;
    ZipSource(const ZipSource &) = delete;

    qint64 size() const { return m_size; }
    int descriptor() const { return m_file; }

private:
    ZipSource(int file, qint64 size) : m_file(file), m_size(size) {}
    int m_file = -1;
    qint64 m_size = 0;
};

// Memory a batch answer is built in, taken from a budget that all answers
// built in memory share; the last few buffers are kept warm for the next
// answers, so a run of batch downloads faults no page in anew. Released to
// the budget when the last holder lets go.
class BatchAnswerMemory {
public:
    // At least `bytes` of memory, or none when the budget cannot spare them
    // (the caller then builds its answer in a file).
    static std::shared_ptr<BatchAnswerMemory> take(std::size_t bytes);
    ~BatchAnswerMemory();
    BatchAnswerMemory(const BatchAnswerMemory &) = delete;
    BatchAnswerMemory &operator=(const BatchAnswerMemory &) = delete;

    char *data() { return m_data.get(); }
    const char *data() const { return m_data.get(); }
    std::size_t capacity() const { return m_capacity; }
    // The bytes of the answer, from data().
    std::size_t size = 0;

    // The budget of all answers' memory, and the most one answer takes.
    static constexpr std::size_t kBudgetBytes = std::size_t(96) * 1024 * 1024;
    static constexpr std::size_t kMaxAnswerBytes = std::size_t(32) * 1024 * 1024;

private:
    struct Buffer {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
    };
    explicit BatchAnswerMemory(Buffer buffer)
        : m_data(std::move(buffer.data)), m_capacity(buffer.capacity)
    {
    }
    std::unique_ptr<char[]> m_data;
    std::size_t m_capacity = 0;
};

// A zip of stored (uncompressed) entries, built in memory (at most the
// memory's capacity) or written to a file through a piece of memory, so a
// batch of any size holds one piece. Each source is read once. Names are
// UTF-8; 4 GiB and 65,535 entries in all at most (callers cap batches far
// below).
class BatchZipWriter {
public:
    // Builds into `memory`; its `size` tells the zip's length once finished.
    explicit BatchZipWriter(BatchAnswerMemory &memory);
    // Writes to a new file; throws CorvidaError when it cannot be created.
    explicit BatchZipWriter(const QString &path);
    ~BatchZipWriter();
    BatchZipWriter(const BatchZipWriter &) = delete;
    BatchZipWriter &operator=(const BatchZipWriter &) = delete;

    enum class Added { Yes, Unreadable, NoRoom };
    // Adds the source's bytes under `name`; nothing is added when the source
    // cannot be read, nor when memory has no room for it. Throws CorvidaError
    // on a failure to write the file.
    Added addFile(const QString &name, ZipSource &source);
    // Runs job(i) for every i below `count`, side by side where it can, and
    // returns once all are done.
    using SideBySide = std::function<void(std::size_t count, const std::function<void(std::size_t)> &job)>;
    struct NamedSource {
        QString name;
        ZipSource *source;
    };
    // In memory only: adds the sources' bytes under their names, in their
    // order, each read into its place side by side with the others. All or
    // nothing: NoRoom when memory has no room for them all, Unreadable when
    // any source cannot be read whole (at the size it had when opened).
    Added addFiles(const std::vector<NamedSource> &files, const SideBySide &sideBySide);
    // False when memory has no room for it.
    bool addBytes(const QString &name, const QByteArray &data);
    // Writes the central directory; false when memory has no room for it.
    // Throws CorvidaError when the file cannot be written.
    bool finish();

private:
    struct Entry {
        QByteArray name;
        quint32 crc = 0;
        quint32 size = 0;
        quint32 offset = 0;
    };

    std::size_t position() const { return m_flushed + m_used; }
    std::size_t room() const { return m_capacity - m_used; }
    // Appends bytes; false when memory has no room (nothing is appended then).
    bool append(const char *data, std::size_t length);
    // Writes the piece to the file.
    void flush();
    void writeAt(const char *data, std::size_t length, std::size_t offset);
    Added addLargeFile(Entry entry, ZipSource &source);

    BatchAnswerMemory *m_memory = nullptr;
    int m_file = -1;
    std::unique_ptr<char[]> m_piece; // a file's piece
    char *m_out = nullptr;
    std::size_t m_capacity = 0;
    std::size_t m_used = 0;     // bytes of m_out in use
    std::size_t m_flushed = 0;  // bytes already in the file
    std::vector<Entry> m_entries;
};

} // namespace corvida::server
