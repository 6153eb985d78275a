#pragma once

// What the administrator's page and the subject admin's page do alike: the
// frame with its refresh button, the page's own server client, the load
// (loading on and the error cleared in one step; every list replaced and
// loading off in one step, or the failure's message shown in place of the
// tabs), actions that load again once their server call succeeded or show
// its failure in a snack bar, and the two request lists with their cards.

#include "services/client/moderation_records.h"
#include "ui/pages/moderation_widgets.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QToolButton;

namespace corvida {

class MarketplaceApiService;

class ModerationPage : public QWidget {
    Q_OBJECT

public:
    ~ModerationPage() override;

    bool loading() const { return m_loading; }
    const std::optional<QString> &loadError() const { return m_loadError; }
    ModerationPageFrame *frame() const { return m_frame; }

    // Loads every list again. Never fails; does nothing more once the page
    // is gone.
    QCoro::Task<void> load();
    // Approve or reject at once, without asking; then load again.
    virtual QCoro::Task<void> decideTeacher(qint64 requestId, bool approve) = 0;
    virtual QCoro::Task<void> decideCourse(qint64 requestId, bool approve) = 0;

protected:
    ModerationPage(const QString &objectName, std::shared_ptr<MarketplaceApiService> api, QWidget *parent);

    // Puts fetched lists on the page.
    using ApplyLists = std::function<void()>;
    // Fetches the page's lists with `api` and returns what puts them on the
    // page; touches the page only through what it returns (run only while
    // the page exists).
    virtual QCoro::Task<ApplyLists> fetchLists(std::shared_ptr<MarketplaceApiService> api) = 0;
    // Rebuilds the tab views from the lists.
    virtual void showLists() = 0;

    const std::shared_ptr<MarketplaceApiService> &api() const { return m_api; }
    QToolButton *refreshButton() const { return m_refreshButton; }
    // Starts the page's work without waiting; what it leaves uncaught is
    // logged and shown in a snack bar.
    void start(QCoro::Task<void> task, const QString &what);
    // Awaits the server call; loads again when it succeeded.
    QCoro::Task<void> act(QCoro::Task<void> call);
    // Fills the two request lists with their cards, whose buttons run
    // decideTeacher / decideCourse.
    void showRequests(ModerationList *teacherList, const std::vector<TeacherRegistrationApprovalRequest> &teachers,
                      ModerationList *courseList, const std::vector<CourseUploadApprovalRequest> &courses);

private:
    void render();

    std::shared_ptr<MarketplaceApiService> m_api;
    bool m_loading = true;
    std::optional<QString> m_loadError;
    ModerationPageFrame *m_frame;
    QToolButton *m_refreshButton;
};

} // namespace corvida
