#pragma once

#include <QString>
#include <QTemporaryFile>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace corvida::server {

class Request;

// One file part of an upload: held in `bytes`, or on disk in the data
// folder's incoming folder (`file`: closed; removed with the object unless
// renamed into place).
struct ReceivedFile {
    std::unique_ptr<QTemporaryFile> file;
    QByteArray bytes; // when `file` is null; may point into the form's body
    QString sha256; // hex, of the bytes
    qint64 size = 0;
};

// A body buffer whose memory a later upload takes over when this one is
// done with it: a run of batches of small files is then received with no
// allocation, and no page of its buffer faulted in anew.
class ReusedBodyBuffer {
public:
    ReusedBodyBuffer();
    ~ReusedBodyBuffer();
    ReusedBodyBuffer(ReusedBodyBuffer &&other) noexcept : m_bytes(std::move(other.m_bytes)) {}
    ReusedBodyBuffer &operator=(ReusedBodyBuffer &&) = delete;
    ReusedBodyBuffer(const ReusedBodyBuffer &) = delete;

    QByteArray &bytes() { return m_bytes; }

private:
    QByteArray m_bytes;
};

// The parts of an upload a route uses.
struct ReceivedForm {
    // A small upload's whole body; `files` may hold views into it.
    ReusedBodyBuffer body;
    std::map<std::string, std::string> fields;
    std::map<std::string, ReceivedFile> files;

    // A text field, trimmed; "" when absent.
    QString field(const char *name) const;
};

// Which parts a route reads: the text fields it names and the file parts it
// names (or every file part), each file at most `maxFileBytes`. Other parts
// are read past and dropped; only the first part of a name counts.
struct FormFields {
    std::set<std::string> textFields;
    std::set<std::string> fileFields;
    bool anyFileField = false;
    qint64 maxFileBytes = 0;
    // File parts are held in memory while those held together stay within
    // this many bytes; a part that would pass it goes to disk. A batch of
    // small files so costs no temporary file per part.
    qint64 memoryFileBytes = 0;
    // Relative to the data folder.
    QString incomingFolder;
};

// Reads a streamed multipart upload: text fields into memory (4 MiB in all),
// files into memory up to `memoryFileBytes` and past it to temporary files
// (a body of a declared length within `memoryFileBytes` is read whole, and
// its files are views into it, hashed side by side once it is all here),
// others hashed on the way and closed once written, so an upload holds at
// most one file open. The files together may have the
// server's maxUploadBytes. Refusals: not multipart, cut off, too many parts
// or name bytes (400); a file or the whole over its limit (413), found as
// soon as it passes, before the rest is read.
ReceivedForm receiveForm(Request &request, const FormFields &wanted);

} // namespace corvida::server
