#pragma once

// How a failed sync step reads for the user and for the sync log.

#include "common/errors.h"

#include <QString>

#include <exception>

namespace corvida {

// A failed login or timer run: the text shown to the user unchanged and the
// text the sync log keeps (trimmed). Shown as text, it reads as the user text.
class HomeSyncException : public CorvidaError {
public:
    HomeSyncException(const QString &userText, const QString &logText)
        : CorvidaError(userText), m_logText(logText.trimmed())
    {
    }

    const QString &userText() const noexcept { return message(); }
    const QString &logText() const noexcept { return m_logText; }

private:
    QString m_logText;
};

struct SyncFailurePresentation {
    QString userText;
    QString logText;
};

// "<label> failed: <detail>" for the user and for the log; a blank label is
// "Sync". The user detail is a HomeSyncException's user text or an
// ArtifactSyncApiException's message, else the error's own text trimmed
// ("Unexpected error." when blank); the log detail is the HomeSyncException's
// log text or the ArtifactSyncApiException's detail, else the error's type
// name, ": " and its text (the type name alone when the text is blank).
SyncFailurePresentation describeSyncFailure(std::exception_ptr error, const QString &label);

} // namespace corvida
