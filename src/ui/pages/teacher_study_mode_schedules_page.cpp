/*
 * Shows one student's study-mode schedules and lets the teacher add or delete them. The first Show
 * event queues load(), which fetches the list and has render() draw it through the list body. The
 * add buttons start a chain of dialogs in createWeeklySchedule() or createOneTimeSchedule(), each
 * ending in a PIN prompt and then send(); a card's delete button starts deleteSchedule(). Both
 * kinds of change reload the list after success. Coroutines hold a guarded pointer to the page and
 * test it after every dialog and request, before using members again.
 */
#include "ui/pages/teacher_study_mode_schedules_page.h"

#include "common/errors.h"
#include "services/client/marketplace_api_service.h"
#include "services/client/study_mode_rules.h"
#include "ui/pages/study_mode_list_body.h"
#include "ui/pages/teacher_control_pin_dialog.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/date_time_pickers.h"
#include "ui/widgets/page_choice_dialog.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_parts.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

// The student is kept as the page's own copy, so later reloads of the page that opened this one do
// not affect it. m_body starts as null because it takes the add buttons, which are built further
// down.
TeacherStudyModeSchedulesPage::TeacherStudyModeSchedulesPage(std::shared_ptr<MarketplaceApiService> api,
                                                             TeacherStudentDeviceSummary student,
                                                             StudyModePageTools tools, QWidget *parent)
    : QWidget(parent)
    , m_api(std::move(api))
    , m_student(std::move(student))
    , m_tools(std::move(tools))
    , m_bar(new AppBar())
    , m_body(nullptr)
{
    // Callers may leave either tool empty; it is filled in here once, so the create methods use
    // both without a check. A supplied clock decides what counts as now in the dialogs.
    if (!m_tools.pickers) {
        m_tools.pickers = pageDateTimePickers();
    }
    if (!m_tools.now) {
        m_tools.now = [] { return QDateTime::currentDateTime(); };
    }
    setObjectName(QStringLiteral("TeacherStudyModeSchedulesPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_bar->setTitle(QStringLiteral("Schedules: ") + m_student.studentUsername);
    m_bar->setBackButtonVisible(true);
    layout->addWidget(m_bar);

    auto *buttons = new QWidget();
    buttons->setObjectName(QStringLiteral("schedule_add_buttons"));
    auto *grid = new QGridLayout(buttons);
    grid->setContentsMargins(0, 0, 0, 8);
    struct Add {
        const char *name;
        const char *text;
        bool weekly;
        bool enabled;
    };
    // Each row is an object name, a label, the weekly flag and the state the schedule sets. The
    // two flags choose the method and its argument when the button is clicked.
    const Add adds[] = {
        {"add_one_time_on_button", "Add one-time ON", false, true},
        {"add_one_time_off_button", "Add one-time OFF", false, false},
        {"add_weekly_on_button", "Add weekly ON", true, true},
        {"add_weekly_off_button", "Add weekly OFF", true, false},
    };
    int index = 0;
    for (const Add &add : adds) {
        auto *button = new QPushButton(QString::fromLatin1(add.text));
        button->setObjectName(QString::fromLatin1(add.name));
        // The flags are captured by value: `adds` is a local array and is gone by the time a
        // button can be clicked.
        connect(button, &QPushButton::clicked, this, [this, weekly = add.weekly, enabled = add.enabled] {
            if (weekly) {
                start(createWeeklySchedule(enabled), QStringLiteral("Adding a weekly schedule"));
            } else {
                start(createOneTimeSchedule(enabled), QStringLiteral("Adding a one-time schedule"));
            }
        });
        // Two buttons to a row: index 1 goes to row 0, column 1, and index 2, the first weekly
        // one, to row 1, column 0.
        grid->addWidget(button, index / 2, index % 2);
        ++index;
    }
    m_body = new StudyModeListBody(buttons, [this] { start(load(), QStringLiteral("Reloading the schedules")); });
    layout->addWidget(m_body, 1);
}

TeacherStudyModeSchedulesPage::~TeacherStudyModeSchedulesPage() = default;

bool TeacherStudyModeSchedulesPage::event(QEvent *event)
{
    // Only the first Show loads. With `this` as the timer's context, the queued call is dropped if
    // the page is destroyed before it runs.
    if (event->type() == QEvent::Show && !m_started) {
        m_started = true;
        // After the first frame: the page is drawn before the server is asked.
        QTimer::singleShot(0, this, [this] { start(load(), QStringLiteral("Loading the schedules")); });
    }
    return QWidget::event(event);
}

bool TeacherStudyModeSchedulesPage::shown() const
{
    return PageNavigator::isShown(this);
}

void TeacherStudyModeSchedulesPage::start(QCoro::Task<void> task, const QString &what)
{
    startTaskShowingSnackBar(this, std::move(task), what);
}

// Every load here is a foreground one: it clears the old error and shows the loading state at
// once, also after an add or a delete. A failed request ends as an error on the page and is not
// thrown on to the caller.
QCoro::Task<void> TeacherStudyModeSchedulesPage::load()
{
    QPointer<TeacherStudyModeSchedulesPage> self(this);
    if (!shown()) {
        co_return;
    }
    // Numbers the request so that only the newest one may change the page. With loads 2 and 3 both
    // waiting, the answer to 2 finds m_loadNumber at 3 and is discarded, and 3 ends the loading
    // state.
    const quint64 number = ++m_loadNumber;
    m_loading = true;
    m_loadError.reset();
    render();
    // The coroutine's own reference keeps the service alive until the answer comes, even if the
    // page is closed first.
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    try {
        QCoro::Task<std::vector<StudyModeScheduleSummary>> listing =
            api->listStudentStudyModeSchedules(m_student.studentUserId);
        std::vector<StudyModeScheduleSummary> schedules = co_await std::move(listing);
        if (!self || !self->shown() || number != m_loadNumber) {
            co_return;
        }
        m_schedules = std::move(schedules);
        m_loading = false;
        render();
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Loading study-mode schedules failed:" << text;
        // A stale or orphaned failure is logged but not shown. m_schedules is left as it was.
        if (self && self->shown() && number == m_loadNumber) {
            m_loadError = text;
            m_loading = false;
            render();
        }
    }
}

// Resolves to the chosen weekday, 1 for Monday to 7 for Sunday as QDate counts them, or to nothing
// if the dialog is not confirmed. `today` is only the preselection.
QCoro::Task<std::optional<int>> TeacherStudyModeSchedulesPage::askWeekday(int today)
{
    auto *picker = new QComboBox();
    picker->setObjectName(QStringLiteral("weekday_picker"));
    for (int weekday = 1; weekday <= 7; ++weekday) {
        picker->addItem(weekdayName(weekday), weekday);
    }
    // List positions start at 0 and weekdays at 1: Wednesday, 3, selects index 2. The clamp turns
    // the 0 that QDate gives for an invalid date into Monday.
    picker->setCurrentIndex(std::clamp(today, 1, 7) - 1);
    picker->setMinimumWidth(240);
    // The choice is kept outside the combo box, so that reading it after the wait does not depend
    // on the dialog's widgets still existing. It starts with the preselected day, because
    // confirming without a change emits no signal.
    auto chosen = std::make_shared<int>(picker->currentData().toInt());
    connect(picker, &QComboBox::currentIndexChanged, picker, [picker, chosen] { *chosen = picker->currentData().toInt(); });
    QCoro::Task<bool> asking = choiceDialog(this, {.name = "weekday_dialog"_dialog,
                                                   .title = QStringLiteral("Select weekday"),
                                                   .content = picker,
                                                   .cancelText = QStringLiteral("Cancel"),
                                                   .confirmText = QStringLiteral("Confirm")});
    const bool confirmed = co_await std::move(asking);
    if (!confirmed) {
        co_return std::nullopt;
    }
    co_return *chosen;
}

// Asks for start, end, weekday and PIN in that order; leaving any dialog without an answer stops
// the chain, and nothing has been sent by then.
QCoro::Task<void> TeacherStudyModeSchedulesPage::createWeeklySchedule(bool enabled)
{
    QPointer<TeacherStudyModeSchedulesPage> self(this);
    // A shared copy, so the pickers outlast the page if it is closed while one of them is open.
    const std::shared_ptr<DateTimePickers> pickers = m_tools.pickers;
    // Read once, so the suggested time and weekday come from the same moment even if the dialogs
    // stay open past midnight.
    const QDateTime now = m_tools.now();
    const int today = now.date().dayOfWeek();
    QCoro::Task<std::optional<QTime>> pickingStart = pickers->pickTime(this, now.time());
    const std::optional<QTime> start = co_await std::move(pickingStart);
    if (!start || !self || !self->shown()) {
        co_return;
    }
    // Opens at the chosen start: after a start of 16:30 the end is picked from 16:30, not from the
    // current time.
    QCoro::Task<std::optional<QTime>> pickingEnd = pickers->pickTime(this, *start);
    const std::optional<QTime> end = co_await std::move(pickingEnd);
    if (!end || !self || !self->shown()) {
        co_return;
    }
    QCoro::Task<std::optional<int>> pickingDay = askWeekday(today);
    const std::optional<int> weekday = co_await std::move(pickingDay);
    if (!weekday || !self || !self->shown()) {
        co_return;
    }
    QCoro::Task<std::optional<QString>> asking = askTeacherControlPin(this);
    const std::optional<QString> pin = co_await std::move(asking);
    if (!pin || !self || !self->shown()) {
        co_return;
    }
    QCoro::Task<void> sending = send(*pin, weeklyScheduleRequest(m_student, enabled, *weekday, *start, *end));
    co_await std::move(sending);
}

// Asks for start date, start time, end date, end time and PIN, and sends nothing unless all five
// are given.
QCoro::Task<void> TeacherStudyModeSchedulesPage::createOneTimeSchedule(bool enabled)
{
    QPointer<TeacherStudyModeSchedulesPage> self(this);
    const std::shared_ptr<DateTimePickers> pickers = m_tools.pickers;
    const QDateTime now = m_tools.now();
    const DateRange startDates = oneTimeStartDates(now);
    QCoro::Task<std::optional<QDate>> pickingStartDate =
        pickers->pickDate(this, now.date(), startDates.first, startDates.last);
    const std::optional<QDate> startDate = co_await std::move(pickingStartDate);
    if (!startDate || !self || !self->shown()) {
        co_return;
    }
    QCoro::Task<std::optional<QTime>> pickingStartTime = pickers->pickTime(this, now.time());
    const std::optional<QTime> startTime = co_await std::move(pickingStartTime);
    if (!startTime || !self || !self->shown()) {
        co_return;
    }
    // Worked out only now because the allowed end dates depend on the chosen start date. The end
    // picker also opens on that date, so a schedule within one day needs no second search in the
    // calendar.
    const DateRange endDates = oneTimeEndDates(*startDate, now);
    QCoro::Task<std::optional<QDate>> pickingEndDate = pickers->pickDate(this, *startDate, endDates.first, endDates.last);
    const std::optional<QDate> endDate = co_await std::move(pickingEndDate);
    if (!endDate || !self || !self->shown()) {
        co_return;
    }
    QCoro::Task<std::optional<QTime>> pickingEndTime = pickers->pickTime(this, *startTime);
    const std::optional<QTime> endTime = co_await std::move(pickingEndTime);
    if (!endTime || !self || !self->shown()) {
        co_return;
    }
    QCoro::Task<std::optional<QString>> asking = askTeacherControlPin(this);
    const std::optional<QString> pin = co_await std::move(asking);
    if (!pin || !self || !self->shown()) {
        co_return;
    }
    // Each date and time pair is joined in the local time zone, the QDateTime default.
    QCoro::Task<void> sending = send(*pin, oneTimeScheduleRequest(m_student, enabled, QDateTime(*startDate, *startTime),
                                                                  QDateTime(*endDate, *endTime)));
    co_await std::move(sending);
}

// Both arguments are taken by value. The callers build the request as a temporary that dies with
// the statement creating the task, before they await it, so a reference would dangle while the
// server is asked.
QCoro::Task<void> TeacherStudyModeSchedulesPage::send(QString pin, StudyModeScheduleRequest request)
{
    QPointer<TeacherStudyModeSchedulesPage> self(this);
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    try {
        QCoro::Task<void> creating = api->createStudentStudyModeSchedule(pin, request);
        co_await std::move(creating);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Creating a study-mode schedule failed:" << text;
        // A failed creation shows the error in a snack bar and leaves the list alone; the picked
        // values are not kept, so another try starts from the first dialog.
        if (self && self->shown()) {
            SnackBar::show(self, text);
        }
        co_return;
    }
    if (!self || !self->shown()) {
        co_return;
    }
    SnackBar::show(this, QStringLiteral("Schedule created."));
    // The new schedule is not added locally; it appears once the server returns it in the list.
    QCoro::Task<void> reloading = load();
    co_await std::move(reloading);
}

// The PIN prompt is also the only point at which the teacher can still back out, as no separate
// confirmation is asked. `schedule` is a copy because a reload may replace m_schedules during the
// waits.
QCoro::Task<void> TeacherStudyModeSchedulesPage::deleteSchedule(StudyModeScheduleSummary schedule)
{
    QPointer<TeacherStudyModeSchedulesPage> self(this);
    if (!shown()) {
        co_return;
    }
    QCoro::Task<std::optional<QString>> asking = askTeacherControlPin(this);
    const std::optional<QString> pin = co_await std::move(asking);
    if (!pin || !self || !self->shown()) {
        co_return;
    }
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    try {
        QCoro::Task<void> deleting =
            api->deleteStudentStudyModeSchedule(*pin, schedule.scheduleId, m_student.studentUserId);
        co_await std::move(deleting);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Deleting a study-mode schedule failed:" << text;
        if (self && self->shown()) {
            SnackBar::show(self, text);
        }
        co_return;
    }
    if (!self || !self->shown()) {
        co_return;
    }
    SnackBar::show(this, QStringLiteral("Schedule deleted."));
    QCoro::Task<void> reloading = load();
    co_await std::move(reloading);
}

// The card builder reads m_schedules by index, so a new list has to be stored before this call.
void TeacherStudyModeSchedulesPage::render()
{
    m_body->showList(m_loading, m_loadError, m_schedules.size(), QStringLiteral("No schedules."),
                     [this](std::size_t index) { return buildCard(m_schedules[index]); });
}

QWidget *TeacherStudyModeSchedulesPage::buildCard(const StudyModeScheduleSummary &schedule)
{
    // The schedule id makes the card's object name distinct; the delete buttons share one name and
    // are told apart by their card.
    QFrame *card = listCard(QStringLiteral("schedule_card_%1").arg(schedule.scheduleId));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(16, 10, 8, 10);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(plainTextLabel(QStringLiteral("schedule_label"), schedule.displayLabel));
    QLabel *updated = plainTextLabel(QStringLiteral("schedule_updated_at"), schedule.updatedAt);
    updated->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(updated);
    row->addLayout(texts, 1);
    QToolButton *remove = deleteIconButton(QStringLiteral("delete_schedule_button"));
    remove->setToolTip(QStringLiteral("Delete schedule"));
    // The handler holds its own copy of the schedule, so a click deletes the one drawn on this
    // card whatever m_schedules contains by then.
    connect(remove, &QToolButton::clicked, this, [this, schedule] {
        start(deleteSchedule(schedule), QStringLiteral("Deleting a study-mode schedule"));
    });
    row->addWidget(remove, 0, Qt::AlignVCenter);
    return card;
}

} // namespace corvida
