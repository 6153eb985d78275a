/*
 * Runs the load and decision cycle shared by the moderation pages as coroutines. load() switches
 * the frame to its progress view, awaits the subclass's fetchLists(), applies the result and
 * renders again; act() awaits one server call and, if it succeeded, goes through load() too.
 * render() picks the view from m_loading and m_loadError, so both must be set before it is called.
 * The page can be destroyed during a wait, so each coroutine holds a QPointer to it and checks
 * that afterwards.
 */
#include "ui/pages/moderation_page.h"

#include "services/client/marketplace_api_service.h"
#include "ui/widgets/app_bar_icons.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"

#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

namespace {

// Awaits a moderation call made for `page`. A failure is shown in a snack
// bar while the page still exists and gives false; true when the call
// succeeded and the page still exists.
QCoro::Task<bool> moderationCallSucceeded(QWidget *page, QCoro::Task<void> call)
{
    // The raw `page` would dangle if the page were deleted during the wait; this pointer becomes
    // null instead.
    QPointer<QWidget> self(page);
    try {
        co_await std::move(call);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "A moderation call failed:" << text;
        if (self) {
            SnackBar::show(self, text);
        }
        co_return false;
    }
    co_return !self.isNull();
}

} // namespace

ModerationPage::ModerationPage(const QString &objectName, std::shared_ptr<MarketplaceApiService> api,
                               QWidget *parent)
    : QWidget(parent)
    , m_api(std::move(api))
    , m_frame(new ModerationPageFrame())
    , m_refreshButton(appBarIconButton(QStringLiteral("refresh_button"), AppIcon::Refresh))
{
    setObjectName(objectName);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame);
    m_refreshButton->setAccessibleName(QStringLiteral("Refresh"));
    connect(m_refreshButton, &QToolButton::clicked, this, [this] { start(load(), QStringLiteral("Refreshing")); });
}

ModerationPage::~ModerationPage() = default;

void ModerationPage::start(QCoro::Task<void> task, const QString &what)
{
    // The handler has its own guarded pointer, since the task may fail after the page is gone.
    startPageTask(this, std::move(task), what, [self = QPointer<ModerationPage>(this)](const QString &text) {
        if (self) {
            SnackBar::show(self, text);
        }
    });
}

QCoro::Task<void> ModerationPage::load()
{
    QPointer<ModerationPage> self(this);
    // For the log, which may be written after the page is gone.
    const QString page = objectName();
    // QCoro tasks run at once up to their first wait, so the progress view is up before the caller
    // gets control back.
    m_loading = true;
    m_loadError.reset();
    render();
    try {
        QCoro::Task<ApplyLists> fetching = fetchLists(m_api);
        const ApplyLists apply = co_await std::move(fetching);
        if (!self) {
            co_return;
        }
        // No wait lies between here and render(), so nothing else can see new lists with the
        // loading flag still on. An exception from apply() ends in the catch below and is shown as
        // a load error.
        apply();
        m_loading = false;
        render();
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Loading" << page << "failed:" << text;
        if (self) {
            m_loadError = text;
            m_loading = false;
            render();
        }
    }
}

void ModerationPage::render()
{
    if (m_loading) {
        m_frame->showLoading();
    } else if (m_loadError) {
        m_frame->showLoadError(*m_loadError);
    } else {
        // The views are rebuilt while still covered, then uncovered.
        showLists();
        m_frame->showTabs();
    }
}

QCoro::Task<void> ModerationPage::act(QCoro::Task<void> call)
{
    QPointer<ModerationPage> self(this);
    QCoro::Task<bool> called = moderationCallSucceeded(this, std::move(call));
    const bool succeeded = co_await std::move(called);
    if (succeeded && self) {
        QCoro::Task<void> reload = load();
        co_await std::move(reload);
    }
}

void ModerationPage::showRequests(ModerationList *teacherList,
                                  const std::vector<TeacherRegistrationApprovalRequest> &teachers,
                                  ModerationList *courseList, const std::vector<CourseUploadApprovalRequest> &courses)
{
    // Each card's callback copies this pointer, so a click does nothing once the page is gone.
    const QPointer<ModerationPage> self(this);
    const ModerationDecision decideTeacherRequest = [self](qint64 id, bool approve) {
        if (self) {
            self->start(self->decideTeacher(id, approve), QStringLiteral("Deciding a teacher registration"));
        }
    };
    QList<QWidget *> cards;
    for (const TeacherRegistrationApprovalRequest &request : teachers) {
        cards.append(new ModerationRequestCard(request, decideTeacherRequest));
    }
    teacherList->setCards(cards);

    const ModerationDecision decideCourseRequest = [self](qint64 id, bool approve) {
        if (self) {
            self->start(self->decideCourse(id, approve), QStringLiteral("Deciding a course upload"));
        }
    };
    // Drops only the pointers: setCards() has already given the teacher cards a parent.
    cards.clear();
    for (const CourseUploadApprovalRequest &request : courses) {
        cards.append(new ModerationRequestCard(request, decideCourseRequest));
    }
    courseList->setCards(cards);
}

} // namespace corvida
