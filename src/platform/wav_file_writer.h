#pragma once

#include <QFile>
#include <QString>

namespace corvida {

// Writes PCM samples into a canonical 44-byte-header WAV file. The header is
// written with zero sizes at open and completed at finish, so a file whose
// writer never finished still opens as a WAV with an empty data chunk.
class WavFileWriter {
public:
    struct Format {
        int sampleRate = 44100;
        int channelCount = 1;
        int bitsPerSample = 16;
    };

    WavFileWriter() = default;
    ~WavFileWriter();
    WavFileWriter(const WavFileWriter &) = delete;
    WavFileWriter &operator=(const WavFileWriter &) = delete;

    // Creates or truncates the file. Throws AudioRecorderError.
    void open(const QString &path, Format format);
    // Appends sample bytes. Throws AudioRecorderError.
    void write(const char *data, qint64 size);
    // Completes the header and closes the file. Throws AudioRecorderError;
    // harmless when not open.
    void finish();

    bool isOpen() const { return m_file.isOpen(); }
    QString path() const { return m_file.fileName(); }
    qint64 dataSize() const { return m_dataSize; }

    // The 44 header bytes of a PCM file with `dataSize` bytes of samples.
    static QByteArray header(Format format, quint32 dataSize);

private:
    QFile m_file;
    Format m_format;
    qint64 m_dataSize = 0;
};

} // namespace corvida
