#pragma once

// The LLM calls that concern the signed-in user, read from the recorded calls
// and the LLM log, one row per call, filed by teacher, student and date in
// collapsed sections; a row opens the call's details with what the tutor was
// asked and answered. Read-only. Refresh loads again; only the latest load
// is shown.

#include "services/logs/llm_log_view_loader.h"
#include "ui/pages/log_viewer_widgets.h"

#include <QCoroTask>
#include <QPointer>

#include <vector>

class QTreeWidget;
class QTreeWidgetItem;

namespace corvida {

class AppContext;
class AuthController;

class LlmLogsPage : public LogViewerPage {
    Q_OBJECT

public:
    // Reads the signed-in user from the context's sign-in controller and the
    // logs through its services. The first load starts right after.
    explicit LlmLogsPage(AppContext &context, QWidget *parent = nullptr);
    ~LlmLogsPage() override;

    const std::vector<LlmLogViewEntry> &entries() const { return m_entries; }
    QTreeWidget *tree() const { return m_tree; }

    // The details dialog of one entry; completes when it is closed.
    QCoro::Task<void> showDetails(std::size_t index);

    // The labels of the sections and rows.
    QString teacherLabel(const LlmLogParty &teacher) const;
    QString studentLabel(const LlmLogParty &student) const;
    QString statusLabel(const LlmLogViewEntry &entry) const;

protected:
    QCoro::Task<std::function<void()>> read() override;
    QString title() const override;
    QString emptyText() const override;
    bool showContent() override;

private:
    void openRow(QTreeWidgetItem *item);

    LlmLogViewLoader m_loader;
    QPointer<AuthController> m_auth;
    std::vector<LlmLogViewEntry> m_entries;
    QTreeWidget *m_tree;
};

} // namespace corvida
