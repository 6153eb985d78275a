/*
 * Writes a WAV file in one pass and corrects its header at the end. open() writes a header for
 * zero samples, write() appends bytes and counts them in m_dataSize, and finish() goes back to the
 * start and overwrites the header with the real sizes. That works because header() returns 44
 * bytes whatever the size. Whether m_file is open is the state that decides if write() and
 * finish() do anything.
 */
#include "platform/wav_file_writer.h"

#include "platform/audio_recorder.h"

#include <QtEndian>

#include <limits>

namespace corvida {

namespace {

void appendLe16(QByteArray &bytes, quint16 value)
{
    char buffer[2];
    qToLittleEndian(value, buffer);
    bytes.append(buffer, 2);
}

void appendLe32(QByteArray &bytes, quint32 value)
{
    char buffer[4];
    qToLittleEndian(value, buffer);
    bytes.append(buffer, 4);
}

// A RIFF file cannot describe more than 4 GiB; the header's sizes stop there.
constexpr qint64 kMaxDataSize = std::numeric_limits<quint32>::max() - 36;

} // namespace

WavFileWriter::~WavFileWriter()
{
    try {
        // An exception leaving a destructor would end the process, so errors are dropped here.
        // Callers who need to know of a failure must call finish() themselves.
        finish();
    } catch (...) {
    }
}

QByteArray WavFileWriter::header(Format format, quint32 dataSize)
{
    // Bytes per frame: one channel of 16 bits gives 2, and at 44100 Hz that makes a byte rate of
    // 88200.
    const int blockAlign = format.channelCount * format.bitsPerSample / 8;
    QByteArray bytes;
    bytes.reserve(44);
    bytes.append("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so it is the 44 header bytes less 8, plus
    // the samples. The sum fits in 32 bits only up to kMaxDataSize.
    appendLe32(bytes, 36 + dataSize);
    bytes.append("WAVE", 4);
    bytes.append("fmt ", 4);
    appendLe32(bytes, 16);
    appendLe16(bytes, 1); // integer PCM
    appendLe16(bytes, quint16(format.channelCount));
    appendLe32(bytes, quint32(format.sampleRate));
    appendLe32(bytes, quint32(format.sampleRate * blockAlign));
    appendLe16(bytes, quint16(blockAlign));
    appendLe16(bytes, quint16(format.bitsPerSample));
    bytes.append("data", 4);
    appendLe32(bytes, dataSize);
    return bytes;
}

void WavFileWriter::open(const QString &path, Format format)
{
    // Completes a file that is still open before its format and count are overwritten. If that
    // throws, the new file is not created.
    finish();
    m_format = format;
    m_dataSize = 0;
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw AudioRecorderError(QStringLiteral("Cannot create %1: %2").arg(path, m_file.errorString()));
    }
    const QByteArray bytes = header(format, 0);
    if (m_file.write(bytes) != bytes.size()) {
        const QString reason = m_file.errorString();
        m_file.close();
        throw AudioRecorderError(QStringLiteral("Cannot write %1: %2").arg(path, reason));
    }
}

void WavFileWriter::write(const char *data, qint64 size)
{
    if (!m_file.isOpen() || size <= 0) {
        return;
    }
    if (m_file.write(data, size) != size) {
        throw AudioRecorderError(QStringLiteral("Cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
    }
    // Counted only after a full write, so the final header covers just the blocks that were
    // accepted whole.
    m_dataSize += size;
}

void WavFileWriter::finish()
{
    if (!m_file.isOpen()) {
        return;
    }
    const quint32 dataSize = quint32(std::min(m_dataSize, kMaxDataSize));
    const QByteArray bytes = header(m_format, dataSize);
    const bool written = m_file.seek(0) && m_file.write(bytes) == bytes.size() && m_file.flush();
    // Taken before close(), which can reset the error text.
    const QString reason = m_file.errorString();
    // Closed even when the header could not be written, so a second finish(), such as the
    // destructor's, does nothing.
    m_file.close();
    if (!written) {
        throw AudioRecorderError(QStringLiteral("Cannot complete %1: %2").arg(m_file.fileName(), reason));
    }
}

} // namespace corvida
