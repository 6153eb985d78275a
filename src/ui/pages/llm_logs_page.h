#pragma once

// The LLM calls that concern the signed-in user, read from the recorded calls
// and the LLM log, one row per call, filed by teacher, student and date in
// collapsed sections; a row opens the call's details with what the tutor was
// asked and answered. Read-only. Refresh loads again; only the latest load
// is shown.

#include "services/logs/llm_log_view_loader.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace corvida {

class AppBar;
class AppContext;
class AuthController;
class LogViewerBody;

class LlmLogsPage : public QWidget {
    Q_OBJECT

public:
    // Reads the signed-in user from the context's sign-in controller and the
    // logs through its services. The first load starts right after.
    explicit LlmLogsPage(AppContext &context, QWidget *parent = nullptr);
    ~LlmLogsPage() override;

    bool loading() const { return m_loading; }
    const std::optional<QString> &loadError() const { return m_loadError; }
    const std::vector<LlmLogViewEntry> &entries() const { return m_entries; }
    QTreeWidget *tree() const { return m_tree; }

    // Starts a load and waits for it; a later load overtakes it.
    QCoro::Task<void> load();
    // The details dialog of one entry; completes when it is closed.
    QCoro::Task<void> showDetails(std::size_t index);

    // The labels of the sections and rows.
    QString teacherLabel(const LlmLogParty &teacher) const;
    QString studentLabel(const LlmLogParty &student) const;
    QString statusLabel(const LlmLogViewEntry &entry) const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void render();
    void startLoad(const QString &what);
    void openRow(QTreeWidgetItem *item);

    LlmLogViewLoader m_loader;
    QPointer<AuthController> m_auth;
    quint64 m_generation = 0;
    bool m_loading = true;
    std::optional<QString> m_loadError;
    std::vector<LlmLogViewEntry> m_entries;

    AppBar *m_bar;
    QToolButton *m_refresh;
    QTreeWidget *m_tree;
    LogViewerBody *m_body;
};

} // namespace corvida
