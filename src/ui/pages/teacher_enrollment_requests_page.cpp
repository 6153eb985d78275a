/*
 * Lists students' requests to join and to quit courses, and sends the teacher's approval or
 * rejection of each. The first show event creates the server client and starts load(), which fills
 * the two request lists or m_loadError; render() then picks one view and rebuilds the tiles. A
 * tile's button runs a resolve method, which sends its call through sendDecision(), and a
 * successful decision loads both lists again. Coroutines that go on using the page after a wait
 * test a QPointer first.
 */
#include "ui/pages/teacher_enrollment_requests_page.h"

#include "common/errors.h"
#include "services/client/marketplace_api_service.h"
#include "state/app_services.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/persistent_message_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>

namespace corvida {

// m_rows is created on m_list, so the class must keep m_list declared before m_rows: members are
// built in the order of declaration, whatever the order written here.
TeacherEnrollmentRequestsPage::TeacherEnrollmentRequestsPage(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , m_context(&context)
    , m_bar(new AppBar())
    , m_refreshButton(new QToolButton())
    , m_progress(nullptr)
    , m_errorView(nullptr)
    , m_errorText(new QLabel())
    , m_retryButton(new QPushButton())
    , m_empty(new QLabel())
    , m_listArea(new QScrollArea())
    , m_list(new QWidget())
    , m_rows(new QVBoxLayout(m_list))
    , m_card(new PersistentMessageCard())
    , m_tiles(nullptr)
{
    setObjectName(QStringLiteral("TeacherEnrollmentRequestsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_refreshButton->setObjectName(QStringLiteral("refresh_button"));
    m_refreshButton->setIcon(appIcon(AppIcon::Refresh, themeColors().onSurface));
    m_refreshButton->setIconSize(QSize(24, 24));
    m_refreshButton->setAutoRaise(true);
    connect(m_refreshButton, &QToolButton::clicked, this, [this] { startTask(load(), QStringLiteral("Refresh")); });
    m_bar->setBackButtonVisible(true);
    m_bar->setActions(buildAppBarActionsWithClose(this, m_context, {m_refreshButton}));
    layout->addWidget(m_bar);

    auto *spinner = new QProgressBar();
    spinner->setObjectName(QStringLiteral("loading_indicator"));
    // An empty range makes the bar a busy indicator, as there is no progress to measure.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(160, 8);
    m_progress = centredWidget(spinner);
    layout->addWidget(m_progress, 1);

    auto *errorColumn = new QWidget();
    auto *errorLayout = new QVBoxLayout(errorColumn);
    m_errorText->setObjectName(QStringLiteral("load_error_text"));
    // Without this, QLabel would guess the format and might show an error text that contains tags
    // as rich text.
    m_errorText->setTextFormat(Qt::PlainText);
    m_errorText->setWordWrap(true);
    m_errorText->setAlignment(Qt::AlignCenter);
    // A wrapped label asks for little width; it gets a readable column.
    m_errorText->setMinimumWidth(480);
    m_errorText->setMaximumWidth(640);
    m_retryButton->setObjectName(QStringLiteral("retry_button"));
    connect(m_retryButton, &QPushButton::clicked, this, [this] { startTask(load(), QStringLiteral("Retry")); });
    errorLayout->addWidget(m_errorText);
    errorLayout->addSpacing(12);
    errorLayout->addWidget(m_retryButton, 0, Qt::AlignHCenter);
    m_errorView = centredWidget(errorColumn);
    m_errorView->setObjectName(QStringLiteral("load_error_view"));
    layout->addWidget(m_errorView, 1);

    m_empty->setObjectName(QStringLiteral("no_pending_requests"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setTextFormat(Qt::PlainText);
    layout->addWidget(m_empty, 1);

    m_rows->setContentsMargins(16, 16, 16, 16);
    m_rows->setSpacing(8);
    // The card stays at index 0 and the stretch at the end; render() relies on this when it
    // inserts the tiles at index 1.
    m_rows->addWidget(m_card);
    m_rows->addStretch(1);
    m_listArea->setObjectName(QStringLiteral("request_list"));
    m_listArea->setWidgetResizable(true);
    m_listArea->setFrameShape(QFrame::NoFrame);
    m_listArea->setWidget(m_list);
    layout->addWidget(m_listArea, 1);

    retranslate();
    render();
}

TeacherEnrollmentRequestsPage::~TeacherEnrollmentRequestsPage() = default;

// Loading waits for the first show event, so a page that is built but never shown sends nothing.
// Later show events find m_initialised set and do not load again. In every case the event still
// goes on to QWidget.
bool TeacherEnrollmentRequestsPage::event(QEvent *event)
{
    if (event->type() == QEvent::Show && !m_initialised) {
        initialise();
    } else if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    return QWidget::event(event);
}

void TeacherEnrollmentRequestsPage::initialise()
{
    // Set before the load starts, so a show event that arrives in the meantime cannot start a
    // second one.
    m_initialised = true;
    m_api = std::make_shared<MarketplaceApiService>(m_context->services()->secureStorage);
    startTask(load(), QStringLiteral("Loading requests"));
}

// Sets the texts of the lasting widgets, then redraws so that the tiles are rebuilt with
// translated buttons. A message already on the card keeps the language it was set in.
void TeacherEnrollmentRequestsPage::retranslate()
{
    m_bar->setTitle(tr("Enrollment Requests"));
    m_retryButton->setText(tr("Retry"));
    m_empty->setText(tr("No pending requests."));
    render();
}

// Errors that a task does not catch itself end up on the message card. The callback holds a
// QPointer, since the page may be gone by the time the error is reported.
void TeacherEnrollmentRequestsPage::startTask(QCoro::Task<void> task, const QString &what)
{
    startPageTask(this, std::move(task), what,
                  [self = QPointer<TeacherEnrollmentRequestsPage>(this)](const QString &text) {
                      if (self) {
                          self->setPersistentMessage(text, true);
                      }
                  });
}

// There is no client until the page has first been shown. The exception lands in different places:
// load() catches it and shows its error view, while the resolve methods let it pass to the
// callback of startTask().
std::shared_ptr<MarketplaceApiService> TeacherEnrollmentRequestsPage::requireApi() const
{
    if (!m_api) {
        throw StateError(QStringLiteral("The page is not attached to the application."));
    }
    return m_api;
}

void TeacherEnrollmentRequestsPage::setPersistentMessage(const QString &text, bool isError)
{
    m_card->setMessage(text, isError);
}

// Both lists are collected in locals and stored only when the second has arrived. If the quit
// requests fail, the enrollment requests just received are dropped too, and the page shows the
// error instead of half a result.
QCoro::Task<void> TeacherEnrollmentRequestsPage::load()
{
    QPointer<TeacherEnrollmentRequestsPage> self(this);
    m_loading = true;
    // The old error is cleared before the redraw, so a retry starts with the spinner alone.
    m_loadError.reset();
    render();
    try {
        // The local copy of the pointer keeps the client alive over both waits, even if the page
        // and its m_api are deleted meanwhile.
        std::shared_ptr<MarketplaceApiService> api = requireApi();
        QCoro::Task<std::vector<TeacherRequestSummary>> listing = api->listTeacherRequests();
        std::vector<TeacherRequestSummary> requests = co_await std::move(listing);
        if (!self) {
            co_return;
        }
        QCoro::Task<std::vector<TeacherQuitRequestSummary>> quitListing = api->listTeacherQuitRequests();
        std::vector<TeacherQuitRequestSummary> quits = co_await std::move(quitListing);
        if (!self) {
            co_return;
        }
        // From here to the redraw there is no wait, so the last test of self still holds and the
        // two lists change together.
        m_requests = std::move(requests);
        m_quitRequests = std::move(quits);
        m_loading = false;
        render();
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Loading enrollment requests failed:" << text;
        // The exception may arrive after the page was deleted. The text and the log entry need no
        // page, so only the members are guarded.
        if (self) {
            m_loadError = text;
            m_loading = false;
            render();
        }
    }
}

// The request is taken by value, because the reload after a decision replaces m_requests while
// this coroutine is still running. The local client pointer lasts until the decision and the
// reload are both finished.
QCoro::Task<void> TeacherEnrollmentRequestsPage::resolveRequest(TeacherRequestSummary request, bool approve)
{
    std::shared_ptr<MarketplaceApiService> api = requireApi();
    QCoro::Task<void> sent = sendDecision(approve ? api->approveRequest(request.requestId)
                                                  : api->rejectRequest(request.requestId));
    co_await std::move(sent);
}

// Quit requests have server calls of their own, so an id from one list must not be sent through
// the other list's method.
QCoro::Task<void> TeacherEnrollmentRequestsPage::resolveQuitRequest(TeacherQuitRequestSummary request, bool approve)
{
    std::shared_ptr<MarketplaceApiService> api = requireApi();
    QCoro::Task<void> sent = sendDecision(approve ? api->approveQuitRequest(request.requestId)
                                                  : api->rejectQuitRequest(request.requestId));
    co_await std::move(sent);
}

// Awaits a decision its caller has already created, so approvals and rejections of both kinds
// share one way of reporting. After a failure the lists are left alone and the teacher can press
// the button again; after a success they are loaded anew, not edited here.
QCoro::Task<void> TeacherEnrollmentRequestsPage::sendDecision(QCoro::Task<void> decision)
{
    QPointer<TeacherEnrollmentRequestsPage> self(this);
    try {
        co_await std::move(decision);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Request decision failed:" << text;
        if (self) {
            setPersistentMessage(tr("Request failed: ") + text, true);
        }
        // Ends the coroutine after a failure, so neither the success message nor the reload below
        // is reached.
        co_return;
    }
    if (!self) {
        co_return;
    }
    setPersistentMessage(tr("Request updated."), false);
    // load() handles its own errors, so a reload that fails shows the load error and is not
    // reported as a failed decision.
    QCoro::Task<void> reload = load();
    co_await std::move(reload);
}

// Exactly one of the four views is visible after each call: the spinner while loading, else the
// error, else the empty text or the list. One kind of request is enough for the list: no
// enrollment requests and one quit request still show it.
void TeacherEnrollmentRequestsPage::render()
{
    const bool hasRequests = !m_requests.empty() || !m_quitRequests.empty();
    m_progress->setVisible(m_loading);
    m_errorView->setVisible(!m_loading && m_loadError.has_value());
    m_empty->setVisible(!m_loading && !m_loadError && !hasRequests);
    m_listArea->setVisible(!m_loading && !m_loadError && hasRequests);
    if (m_loadError) {
        m_errorText->setText(tr("Failed to load marketplace: ") + *m_loadError);
    }
    // The old tiles are kept in these two states, hidden with the list area, and are replaced by
    // the first redraw after a successful load.
    if (m_loading || m_loadError) {
        return;
    }

    // The tiles are rebuilt whole; a tile whose button started this redraw
    // goes only after its click has returned.
    if (m_tiles) {
        m_tiles->hide();
        m_tiles->deleteLater();
    }
    m_tiles = new QWidget();
    m_tiles->setObjectName(QStringLiteral("request_tiles"));
    auto *column = new QVBoxLayout(m_tiles);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // Each heading is added only with its own rows, so a kind without requests leaves no empty
    // section.
    if (!m_requests.empty()) {
        column->addWidget(buildHeading(QStringLiteral("Enrollment requests")));
        for (const TeacherRequestSummary &request : m_requests) {
            column->addWidget(buildRequestTile(request));
        }
    }
    if (!m_quitRequests.empty()) {
        column->addWidget(buildHeading(QStringLiteral("Quit course requests")));
        for (const TeacherQuitRequestSummary &request : m_quitRequests) {
            column->addWidget(buildQuitRequestTile(request));
        }
    }
    // Index 1 is just below the message card. Old tiles that still wait for deletion are pushed
    // further down and are already hidden.
    m_rows->insertWidget(1, m_tiles);
}

QLabel *TeacherEnrollmentRequestsPage::buildHeading(const QString &text)
{
    auto *heading = new QLabel(text);
    heading->setObjectName(QStringLiteral("request_heading"));
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    return heading;
}

QWidget *TeacherEnrollmentRequestsPage::buildRequestTile(const TeacherRequestSummary &request)
{
    // A message of spaces is what the student sent, and shows as it is.
    const QString subtitle = request.message.isEmpty() ? tr("No message.") : request.message;
    // The prefix keeps the names of the two kinds apart: enrollment request 7 is "request_tile_7"
    // and quit request 7 is "quit_request_tile_7". The callback has its own copy of the request,
    // since m_requests may be replaced while the tile is still there.
    return buildTile(QStringLiteral("request_tile_%1").arg(request.requestId),
                     request.studentUsername + QStringLiteral(" → ") + request.courseSubject, subtitle,
                     [self = QPointer<TeacherEnrollmentRequestsPage>(this), request](bool approve) {
                         if (self) {
                             self->startTask(self->resolveRequest(request, approve), QStringLiteral("Request decision"));
                         }
                     });
}

QWidget *TeacherEnrollmentRequestsPage::buildQuitRequestTile(const TeacherQuitRequestSummary &request)
{
    // Unlike an enrollment message, a reason is trimmed first, so one made of spaces only counts
    // as not given.
    const QString reason = request.reason.trimmed();
    return buildTile(QStringLiteral("quit_request_tile_%1").arg(request.requestId),
                     request.studentUsername + QStringLiteral(" requests to quit ") + request.courseSubject,
                     reason.isEmpty() ? QStringLiteral("No reason provided.") : reason,
                     [self = QPointer<TeacherEnrollmentRequestsPage>(this), request](bool approve) {
                         if (self) {
                             self->startTask(self->resolveQuitRequest(request, approve),
                                             QStringLiteral("Quit request decision"));
                         }
                     });
}

// Builds the tile for both kinds of request and knows nothing about either: the caller supplies
// the texts and a function that takes true for approve and false for reject.
QWidget *TeacherEnrollmentRequestsPage::buildTile(const QString &objectName, const QString &title,
                                                  const QString &subtitle, std::function<void(bool approve)> decide)
{
    auto *tile = new QFrame();
    tile->setObjectName(objectName);
    tile->setFrameShape(QFrame::StyledPanel);
    tile->setAutoFillBackground(true);
    tile->setBackgroundRole(QPalette::Base);
    auto *row = new QHBoxLayout(tile);
    row->setContentsMargins(16, 8, 8, 8);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto *titleLabel = new QLabel(title);
    titleLabel->setObjectName(QStringLiteral("request_title"));
    // The title contains a user name and a course subject, which must appear as written and not be
    // read as markup; the subtitle is treated the same way.
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setWordWrap(true);
    auto *subtitleLabel = new QLabel(subtitle);
    subtitleLabel->setObjectName(QStringLiteral("request_subtitle"));
    subtitleLabel->setTextFormat(Qt::PlainText);
    subtitleLabel->setWordWrap(true);
    subtitleLabel->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    row->addLayout(texts, 1);
    auto *approve = new QPushButton(tr("Approve"));
    approve->setObjectName(QStringLiteral("approve_request_button"));
    approve->setFlat(true);
    auto *reject = new QPushButton(tr("Reject"));
    reject->setObjectName(QStringLiteral("reject_request_button"));
    reject->setFlat(true);
    // Each handler keeps its own copy of the function, as the parameter is gone once the tile is
    // returned.
    connect(approve, &QPushButton::clicked, this, [decide] { decide(true); });
    connect(reject, &QPushButton::clicked, this, [decide] { decide(false); });
    row->addWidget(approve);
    row->addWidget(reject);
    return tile;
}

} // namespace corvida
