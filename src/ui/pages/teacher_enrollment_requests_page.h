/*
 * Declares a page that holds two lists, requests to join and requests to quit, and offers one
 * approve-or-reject coroutine for each kind. Tiles for both kinds share one builder, which takes
 * the decision as a callback. Loading state, load error and lists are page members, so the
 * accessors report the page's current state.
 */
#pragma once

// The students' pending requests to join, and to quit, the teacher's server
// courses, each approved or rejected with one tap. Everything lives on the
// server: the page keeps and writes nothing locally.

#include "services/client/marketplace_records.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace corvida {

class AppBar;
class AppContext;
class MarketplaceApiService;
class PersistentMessageCard;

class TeacherEnrollmentRequestsPage : public QWidget {
    Q_OBJECT

public:
    explicit TeacherEnrollmentRequestsPage(AppContext &context, QWidget *parent = nullptr);
    ~TeacherEnrollmentRequestsPage() override;

    PersistentMessageCard *messageCard() const { return m_card; }
    bool loading() const { return m_loading; }
    // Refers to the page's own vector, so copy what you need before awaiting anything that may
    // replace the list.
    const std::vector<TeacherRequestSummary> &enrollmentRequests() const { return m_requests; }
    const std::vector<TeacherQuitRequestSummary> &quitRequests() const { return m_quitRequests; }

    // The page's operations (public for its tests).
    QCoro::Task<void> load();
    // The request is taken by value: the coroutine keeps its own copy while suspended, even if the
    // list it came from is replaced.
    QCoro::Task<void> resolveRequest(TeacherRequestSummary request, bool approve);
    QCoro::Task<void> resolveQuitRequest(TeacherQuitRequestSummary request, bool approve);

protected:
    bool event(QEvent *event) override;

private:
    void initialise();
    void retranslate();
    void render();
    std::shared_ptr<MarketplaceApiService> requireApi() const;
    void setPersistentMessage(const QString &text, bool isError);
    void startTask(QCoro::Task<void> task, const QString &what);
    QCoro::Task<void> sendDecision(QCoro::Task<void> decision);
    QWidget *buildRequestTile(const TeacherRequestSummary &request);
    QWidget *buildQuitRequestTile(const TeacherQuitRequestSummary &request);
    // The callback receives true for approve and false for reject, so one tile layout can serve
    // both request kinds.
    QWidget *buildTile(const QString &objectName, const QString &title, const QString &subtitle,
                       std::function<void(bool approve)> decide);
    QLabel *buildHeading(const QString &text);

    AppContext *m_context;
    std::shared_ptr<MarketplaceApiService> m_api;
    bool m_initialised = false;
    // Starts as true, so loading() already reports true before load() has run.
    bool m_loading = true;
    std::optional<QString> m_loadError;
    std::vector<TeacherRequestSummary> m_requests;
    std::vector<TeacherQuitRequestSummary> m_quitRequests;

    AppBar *m_bar;
    QToolButton *m_refreshButton;
    QWidget *m_progress;
    QWidget *m_errorView;
    QLabel *m_errorText;
    QPushButton *m_retryButton;
    QLabel *m_empty;
    QScrollArea *m_listArea;
    QWidget *m_list;
    QVBoxLayout *m_rows;
    PersistentMessageCard *m_card;
    QWidget *m_tiles;
};

} // namespace corvida
