/*
 * Works out where a message's clip belongs from its role and the settings, and tests whether a
 * clip is there. Building a path does not touch the disk; only messageAudioExists() does.
 */
#include "services/speech/message_audio.h"

#include "services/speech/stt_service.h"
#include "services/speech/tts_service.h"

#include <QFileInfo>

namespace corvida {

namespace {

// A missing value and one of blanks both come back empty, so callers need a single test.
QString trimmed(const std::optional<QString> &value)
{
    return value.value_or(QString()).trimmed();
}

// "logs/llm.txt" gives "logs", while a bare "llm.txt" gives "." for the current folder, which
// counts as a folder found.
QString folderOf(const std::optional<QString> &path)
{
    const QString file = trimmed(path);
    return file.isEmpty() ? QString() : QFileInfo(file).path();
}

} // namespace

std::optional<QString> messageAudioPath(const ChatMessage &message, const std::optional<AppSetting> &settings)
{
    if (!settings) {
        return std::nullopt;
    }
    if (message.role == u"assistant") {
        const QString folder = trimmed(settings->ttsAudioPath);
        if (folder.isEmpty()) {
            return std::nullopt;
        }
        return TtsService::buildMessageAudioPath(folder, message.id);
    }
    if (message.role != u"user") {
        return std::nullopt;
    }
    // Each fallback is tried only while base is still empty.
    QString base = trimmed(settings->logDirectory);
    if (base.isEmpty()) {
        base = folderOf(settings->llmLogPath);
    }
    if (base.isEmpty()) {
        base = folderOf(settings->ttsLogPath);
    }
    if (base.isEmpty()) {
        return std::nullopt;
    }
    return SttService::buildMessageAudioPath(base, message.id);
}

bool messageAudioExists(const std::optional<QString> &path)
{
    if (!path) {
        return false;
    }
    const QFileInfo file(*path);
    return file.isFile() && file.size() >= 1;
}

} // namespace corvida
