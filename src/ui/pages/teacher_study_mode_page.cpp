/*
 * Lists a teacher's students as cards and lets the teacher force study mode on or off for each.
 * The first Show event queues firstLoad(), which runs load() once and then arms the periodic
 * reload. load() is the one place that fetches the list; it stores the outcome in the loading
 * flag, the error and the student list, and render() hands all three to the list body, which gets
 * its cards from buildCard(). Card buttons start setManualOverride() or openSchedules(), and both
 * lead back to load(). Every coroutine checks after a wait that the page still exists and is shown
 * before it touches members.
 */
#include "ui/pages/teacher_study_mode_page.h"

#include "common/errors.h"
#include "services/client/marketplace_api_service.h"
#include "services/client/study_mode_rules.h"
#include "ui/pages/settings_widgets.h"
#include "ui/pages/study_mode_list_body.h"
#include "ui/pages/teacher_control_pin_dialog.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_environment.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_parts.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/pull_scroll_area.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace corvida {

// Asks the server for nothing yet; event() does that at the first show. The bar and the body are
// made without a parent and become children of the page when the layout takes them. The callback
// given to the body runs a foreground load, which shows the loading state again.
TeacherStudyModePage::TeacherStudyModePage(AppContext &context, std::shared_ptr<MarketplaceApiService> api,
                                           StudyModePageTools tools, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_api(std::move(api))
    , m_tools(std::move(tools))
    , m_bar(new AppBar())
    , m_body(new StudyModeListBody(nullptr, [this] { start(load(), QStringLiteral("Reloading study mode")); }))
{
    setObjectName(QStringLiteral("TeacherStudyModePage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_bar->setTitle(QStringLiteral("Student Study Mode"));
    m_bar->setBackButtonVisible(true);
    layout->addWidget(m_bar);
    layout->addWidget(m_body, 1);
}

// Defined here because the header only forward-declares PageTimer, and deleting it through the
// unique_ptr needs the complete type.
TeacherStudyModePage::~TeacherStudyModePage() = default;

bool TeacherStudyModePage::event(QEvent *event)
{
    // The flag is set before the load is queued, so hiding and showing the page again starts
    // neither a second first load nor a second timer.
    if (event->type() == QEvent::Show && !m_started) {
        m_started = true;
        // After the first frame: the page is drawn before the server is asked.
        QTimer::singleShot(0, this, [this] { start(firstLoad(), QStringLiteral("Loading study mode")); });
    }
    return QWidget::event(event);
}

bool TeacherStudyModePage::shown() const
{
    return PageNavigator::isShown(this);
}

// Takes over the task, so callers need not await it; `what` names the operation for the helper
// that runs it.
void TeacherStudyModePage::start(QCoro::Task<void> task, const QString &what)
{
    startTaskShowingSnackBar(this, std::move(task), what);
}

// load() catches a failed request itself and returns normally, so the periodic reload is armed
// after a failed first load too, and a later run can replace the error with the list.
QCoro::Task<void> TeacherStudyModePage::firstLoad()
{
    QPointer<TeacherStudyModePage> self(this);
    QCoro::Task<void> loading = load();
    co_await std::move(loading);
    if (!self) {
        co_return;
    }
    // Counted from the end of the first load; it goes with the page.
    m_reloadTimer = m_context.timers().start(kReloadPeriod, true, [self] {
        if (self) {
            // A tick while the page is not shown ends at the first check in load() without a
            // request.
            self->start(self->load(true), QStringLiteral("Reloading study mode"));
        }
    });
}

QCoro::Task<void> TeacherStudyModePage::load(bool background)
{
    QPointer<TeacherStudyModePage> self(this);
    if (!shown()) {
        co_return;
    }
    // The newest load owns the page. If load 4 is still waiting when a change starts load 5,
    // m_loadNumber is 5 and the answer to 4 is dropped, whichever arrives first.
    const quint64 number = ++m_loadNumber;
    // A background load leaves the old list or error on screen. If it overtakes a foreground load,
    // its own answer also ends the loading state which that load began.
    if (!background) {
        m_loading = true;
        m_loadError.reset();
        render();
    }
    // A copy of the pointer in the coroutine frame keeps the service alive during the request even
    // if the page is destroyed.
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    try {
        QCoro::Task<std::vector<TeacherStudentDeviceSummary>> listing = api->listTeacherStudentDevices();
        std::vector<TeacherStudentDeviceSummary> students = co_await std::move(listing);
        // The order matters: m_loadNumber is a member and may be read only once `self` has proved
        // that the page exists.
        if (!self || !self->shown() || number != m_loadNumber) {
            co_return;
        }
        m_students = std::move(students);
        m_loading = false;
        m_loadError.reset();
        render();
    } catch (...) {
        // The text is made and logged before the page is checked, so a failure leaves a log line
        // even when the page is gone. m_students keeps the last good list.
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Loading the students' study mode failed:" << text;
        if (self && self->shown() && number == m_loadNumber) {
            m_loading = false;
            m_loadError = text;
            render();
        }
    }
}

// `student` is taken by value because the coroutine waits for a dialog and a request, and a
// periodic reload may replace m_students meanwhile; a reference into it would dangle.
QCoro::Task<void> TeacherStudyModePage::setManualOverride(bool enabled, TeacherStudentDeviceSummary student)
{
    QPointer<TeacherStudyModePage> self(this);
    if (!shown()) {
        co_return;
    }
    // Tested before the dialog opens, so the teacher is not asked for a PIN that has not been set
    // up. The flag is as fresh as the card that was clicked.
    if (!student.hasTeacherControlPin) {
        SnackBar::show(this, QStringLiteral("Set remote study control PIN in Settings first."));
        co_return;
    }
    QCoro::Task<std::optional<QString>> asking = askTeacherControlPin(this);
    const std::optional<QString> pin = co_await std::move(asking);
    // No PIN means the dialog ended without one, and nothing is sent.
    if (!pin || !self || !self->shown()) {
        co_return;
    }
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    try {
        QCoro::Task<void> sending = api->setStudentStudyModeOverride(*pin, enabled, student.studentUserId);
        co_await std::move(sending);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Setting a study-mode override failed:" << text;
        if (self && self->shown()) {
            SnackBar::show(self, text);
        }
        co_return;
    }
    if (!self || !self->shown()) {
        co_return;
    }
    SnackBar::show(this, enabled ? QStringLiteral("Study mode turned on.") : QStringLiteral("Study mode turned off."));
    // The new state is not written into m_students here; the card changes when the server's list
    // comes back. After a failure there is no reload.
    QCoro::Task<void> reloading = load();
    co_await std::move(reloading);
}

void TeacherStudyModePage::openSchedules(const TeacherStudentDeviceSummary &student)
{
    auto *schedules = new TeacherStudyModeSchedulesPage(m_api, student, m_tools);
    // The end of the schedules page is noticed by its destruction, so every way of closing it
    // leads to the reload. It is a background one, so the cards stay visible meanwhile.
    connect(schedules, &QObject::destroyed, this, [self = QPointer<TeacherStudyModePage>(this)] {
        if (self) {
            self->start(self->load(true), QStringLiteral("Reloading study mode"));
        }
    });
    PageNavigator::pushFrom(this, schedules);
}

// The builder looks students up by index, so m_students must hold the new list before this is
// called, as load() sees to.
void TeacherStudyModePage::render()
{
    m_body->showList(m_loading, m_loadError, m_students.size(), QStringLiteral("No enrolled students found."),
                     [this](std::size_t index) { return buildCard(m_students[index]); });
}

// Each click handler keeps its own copy of the student, independent of later changes to
// m_students. The On and Off buttons are present whatever the current override is, and also
// without a PIN, where setManualOverride() answers with a notice.
QWidget *TeacherStudyModePage::buildCard(const TeacherStudentDeviceSummary &student)
{
    QFrame *card = listCard(QStringLiteral("student_card_%1").arg(student.studentUserId));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(6);
    QLabel *name = plainTextLabel(QStringLiteral("student_username"), student.studentUsername);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    column->addWidget(name);
    if (const std::optional<QString> line = manualOverrideLine(student.teacherManualOverride)) {
        column->addWidget(plainTextLabel(QStringLiteral("manual_override_line"), *line));
    }
    if (!student.hasTeacherControlPin) {
        QLabel *hint = plainTextLabel(QStringLiteral("control_pin_missing"),
                                  QStringLiteral("Remote control PIN is not configured."));
        setErrorColour(hint, true);
        column->addWidget(hint);
    }
    if (student.devices.empty()) {
        column->addWidget(plainTextLabel(QStringLiteral("no_devices"), QStringLiteral("No registered devices.")));
    }
    for (const TeacherStudentDevice &device : student.devices) {
        column->addWidget(buildDeviceRow(device));
    }
    auto *buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    auto *turnOn = new QPushButton(QStringLiteral("Turn On"));
    turnOn->setObjectName(QStringLiteral("turn_on_button"));
    auto *turnOff = new QPushButton(QStringLiteral("Turn Off"));
    turnOff->setObjectName(QStringLiteral("turn_off_button"));
    auto *schedules = new QPushButton(QStringLiteral("Schedules"));
    schedules->setObjectName(QStringLiteral("schedules_button"));
    connect(turnOn, &QPushButton::clicked, this,
            [this, student] { start(setManualOverride(true, student), QStringLiteral("Turning study mode on")); });
    connect(turnOff, &QPushButton::clicked, this,
            [this, student] { start(setManualOverride(false, student), QStringLiteral("Turning study mode off")); });
    connect(schedules, &QPushButton::clicked, this, [this, student] { openSchedules(student); });
    buttons->addWidget(turnOn);
    buttons->addWidget(turnOff);
    buttons->addWidget(schedules);
    buttons->addStretch(1);
    column->addLayout(buttons);
    return card;
}

// One `online` flag drives the icon, the widget property and the text, so the three agree. The
// name column alone has a stretch, which pushes the status column to the right edge.
QWidget *TeacherStudyModePage::buildDeviceRow(const TeacherStudentDevice &device)
{
    auto *row = new QWidget();
    row->setObjectName(QStringLiteral("device_row"));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(10);
    auto *status = new QLabel();
    status->setObjectName(QStringLiteral("device_status_icon"));
    status->setProperty("online", device.online);
    status->setPixmap(onlineStatusIcon(device.online));
    line->addWidget(status, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(plainTextLabel(QStringLiteral("device_name"), device.deviceName));
    QLabel *details = plainTextLabel(QStringLiteral("device_details"), studyModeDeviceDetails(device));
    details->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(details);
    line->addLayout(texts, 1);
    auto *seen = new QVBoxLayout();
    seen->setSpacing(2);
    QLabel *online = plainTextLabel(QStringLiteral("device_online"),
                                device.online ? QStringLiteral("Online") : QStringLiteral("Offline"));
    online->setAlignment(Qt::AlignRight);
    QLabel *lastSeen = plainTextLabel(QStringLiteral("device_last_seen"), lastSeenLabel(device.lastSeenAt));
    lastSeen->setAlignment(Qt::AlignRight);
    lastSeen->setForegroundRole(QPalette::PlaceholderText);
    seen->addWidget(online);
    seen->addWidget(lastSeen);
    line->addLayout(seen);
    return row;
}

} // namespace corvida
