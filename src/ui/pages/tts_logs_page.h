#pragma once

// The speech event log as the signed-in user may see it, newest first, the
// rows of one spoken or transcribed text folded into one line, each line
// opening its details. Read-only; Refresh loads again and only the latest
// load is shown.

#include "services/speech/tts_log_view_groups.h"
#include "ui/pages/log_viewer_widgets.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <vector>

class QListWidget;

namespace corvida {

class AppContext;
class TtsLogRepository;

class TtsLogsPage : public LogViewerPage {
    Q_OBJECT

public:
    // Reads the log through the context's speech log repository. The first
    // load starts right after.
    explicit TtsLogsPage(AppContext &context, QWidget *parent = nullptr);
    ~TtsLogsPage() override;

    const std::vector<TtsLogGroup> &groups() const { return m_groups; }
    QListWidget *list() const { return m_list; }

    // The details dialog of one line; completes when it is closed.
    QCoro::Task<void> showDetails(std::size_t index);

    // "Status: <code>", or "Status: Unknown" without one.
    QString statusLine(const std::optional<qint64> &code) const;

protected:
    QCoro::Task<std::function<void()>> read() override;
    QString title() const override;
    QString emptyText() const override;
    bool showContent() override;

private:
    std::shared_ptr<TtsLogRepository> m_repository;
    std::vector<TtsLogGroup> m_groups;
    QListWidget *m_list;
};

} // namespace corvida
