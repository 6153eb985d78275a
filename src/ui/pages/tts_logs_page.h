#pragma once

// The speech event log as the signed-in user may see it, newest first, the
// rows of one spoken or transcribed text folded into one line, each line
// opening its details. Read-only; Refresh loads again and only the latest
// load is shown.

#include "services/logs/tts_log_view_groups.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QListWidget;
class QListWidgetItem;
class QToolButton;

namespace corvida {

class AppBar;
class AppContext;
class LogViewerBody;
class TtsLogRepository;

class TtsLogsPage : public QWidget {
    Q_OBJECT

public:
    // Reads the log through the context's speech log repository. The first
    // load starts right after.
    explicit TtsLogsPage(AppContext &context, QWidget *parent = nullptr);
    ~TtsLogsPage() override;

    bool loading() const { return m_loading; }
    const std::optional<QString> &loadError() const { return m_loadError; }
    const std::vector<TtsLogGroup> &groups() const { return m_groups; }
    QListWidget *list() const { return m_list; }

    // Starts a load and waits for it; a later load overtakes it.
    QCoro::Task<void> load();
    // The details dialog of one line; completes when it is closed.
    QCoro::Task<void> showDetails(std::size_t index);

    // "Status: <code>", or "Status: Unknown" without one.
    QString statusLine(const std::optional<qint64> &code) const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void render();
    void startLoad(const QString &what);

    std::shared_ptr<TtsLogRepository> m_repository;
    quint64 m_generation = 0;
    bool m_loading = true;
    std::optional<QString> m_loadError;
    std::vector<TtsLogGroup> m_groups;

    AppBar *m_bar;
    QToolButton *m_refresh;
    QListWidget *m_list;
    LogViewerBody *m_body;
};

} // namespace corvida
