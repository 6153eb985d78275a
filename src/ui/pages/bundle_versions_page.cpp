/*
 * Shows the bundle versions of one server course and lets single versions be deleted after a
 * confirmation. The coroutines load and deleteVersion change the state members (loading, error,
 * deletion mark, list) and then call render, which builds the rows anew from them. A successful
 * deletion runs load again, so the list comes from the server and is not edited locally. After
 * each wait both check that the page still exists and is still shown, and otherwise leave it
 * alone. The constructor queues the first load, and the refresh button starts further ones.
 */
#include "ui/pages/bundle_versions_page.h"

#include "services/client/marketplace_api_service.h"
#include "services/sync/teacher_course_admin.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_parts.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

namespace {

// Background and text colour of the error card, fixed here and not taken from the theme.
const QColor kErrorContainer(0xFF, 0xDA, 0xD6);
const QColor kOnErrorContainer(0x41, 0x00, 0x02);

} // namespace

BundleVersionsPage::BundleVersionsPage(AppContext &context, std::shared_ptr<MarketplaceApiService> api,
                                       qint64 serverCourseId, QString courseName, QWidget *parent)
    : QWidget(parent)
    , m_api(std::move(api))
    , m_serverCourseId(serverCourseId)
    , m_courseName(std::move(courseName))
    , m_bar(new AppBar())
    , m_refresh(new QToolButton())
    , m_errorText(plainTextLabel(QStringLiteral("bundle_versions_error")))
    , m_errorCard(new QFrame())
    , m_spinner(nullptr)
    , m_empty(plainTextLabel(QStringLiteral("bundle_versions_empty"), QStringLiteral("No bundle versions yet.")))
    , m_rowsColumn(nullptr)
{
    setObjectName(QStringLiteral("BundleVersionsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_bar->setTitle(QStringLiteral("Bundle Versions - ") + m_courseName);
    m_bar->setBackButtonVisible(true);
    m_refresh->setObjectName(QStringLiteral("refresh_button"));
    m_refresh->setIcon(appIcon(AppIcon::Refresh, themeColors().onSurface));
    m_refresh->setIconSize(QSize(24, 24));
    m_refresh->setAutoRaise(true);
    connect(m_refresh, &QToolButton::clicked, this, [this] { start(load(), QStringLiteral("Reloading bundle versions")); });
    // The context is needed only for these actions; the page does not keep it.
    m_bar->setActions(buildAppBarActionsWithClose(this, &context, {m_refresh}));
    layout->addWidget(m_bar);

    auto *body = new QVBoxLayout();
    body->setContentsMargins(16, 12, 16, 12);
    body->setSpacing(10);
    body->addWidget(plainTextLabel(QStringLiteral("bundle_versions_hint"),
                               QStringLiteral("Auto keep latest 5 versions after each upload.")));
    m_errorCard->setObjectName(QStringLiteral("bundle_versions_error_card"));
    m_errorCard->setAutoFillBackground(true);
    QPalette colours = m_errorCard->palette();
    colours.setColor(QPalette::Window, kErrorContainer);
    colours.setColor(QPalette::WindowText, kOnErrorContainer);
    m_errorCard->setPalette(colours);
    auto *cardLayout = new QVBoxLayout(m_errorCard);
    cardLayout->setContentsMargins(12, 10, 12, 10);
    // Lets the user select and copy the error text.
    m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    cardLayout->addWidget(m_errorText);
    body->addWidget(m_errorCard);

    m_spinner = centredSpinner(QStringLiteral("bundle_versions_loading"));
    // The spinner, the empty text and the list all take the remaining height. render shows exactly
    // one of them at a time, so they never share it.
    body->addWidget(m_spinner, 1);
    m_empty->setAlignment(Qt::AlignCenter);
    body->addWidget(m_empty, 1);
    auto *scroll = m_scroll = new QScrollArea();
    scroll->setObjectName(QStringLiteral("bundle_versions_list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *list = new QWidget();
    m_rowsColumn = new QVBoxLayout(list);
    m_rowsColumn->setContentsMargins(0, 0, 0, 0);
    // This stretch stays last in the column. render inserts the rows at index 0, above it, so a
    // short list sits at the top and is not spread over the height.
    m_rowsColumn->addStretch(1);
    scroll->setWidget(list);
    body->addWidget(scroll, 1);
    layout->addLayout(body, 1);
    // m_loading starts as true, so this first call shows the spinner until the queued load begins.
    render();
    // Loads once it is on its navigator, so the load sees it as shown.
    QTimer::singleShot(0, this, [this] { start(load(), QStringLiteral("Loading bundle versions")); });
}

BundleVersionsPage::~BundleVersionsPage() = default;

void BundleVersionsPage::changeEvent(QEvent *event)
{
    // While loading, no rows are on screen, and a load that ends on a shown page renders anyway.
    if (event->type() == QEvent::LanguageChange && !m_loading) {
        render();
    }
    QWidget::changeEvent(event);
}

bool BundleVersionsPage::shown() const
{
    return PageNavigator::isShown(this);
}

void BundleVersionsPage::start(QCoro::Task<void> task, const QString &what)
{
    // A failure the page does not handle itself is only logged.
    startPageTask(this, std::move(task), what);
}

// Fetches the list and replaces the old one only on success. m_error is cleared at the start, so a
// reload also removes the message of an earlier failure.
QCoro::Task<void> BundleVersionsPage::load()
{
    QPointer<BundleVersionsPage> self(this);
    m_loading = true;
    m_error.reset();
    render();
    // The coroutine's own reference keeps the client alive even if the page, which holds another,
    // is destroyed during the request.
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    try {
        QCoro::Task<std::vector<TeacherBundleVersionSummary>> listing = api->listTeacherBundleVersions(m_serverCourseId);
        std::vector<TeacherBundleVersionSummary> versions = co_await std::move(listing);
        // An answer for a page that is gone or no longer shown is dropped. self has to be tested
        // first, as shown() needs a living page.
        if (!self || !self->shown()) {
            co_return;
        }
        m_versions = std::move(versions);
        m_loading = false;
        render();
    } catch (...) {
        // The text is taken and logged before the page is checked, so a failure is recorded even
        // when nobody is left to see it.
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Loading bundle versions failed:" << text;
        if (self && self->shown()) {
            // The last list shown stays under the error.
            m_error = text;
            m_loading = false;
            render();
        }
    }
}

// The version is taken by value because the row and the list entry it came from can be replaced
// while the dialog or the request is waiting.
QCoro::Task<void> BundleVersionsPage::deleteVersion(TeacherBundleVersionSummary version)
{
    QPointer<BundleVersionsPage> self(this);
    QCoro::Task<bool> asking =
        confirmDialog(this, {.name = "delete_bundle_version_dialog"_dialog,
                             .title = QStringLiteral("Delete Bundle Version"),
                             .text = QStringLiteral("Delete version %1?").arg(version.version),
                             .cancelText = tr("Cancel"),
                             .confirmText = tr("Delete")});
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !self || !self->shown()) {
        co_return;
    }
    // The mark makes render put a busy bar in place of this row's delete button. The other rows
    // keep theirs, so deletions can overlap, and the mark names only the latest one.
    m_deleting = version.bundleVersionId;
    render();
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    try {
        QCoro::Task<void> deleting = api->deleteTeacherBundleVersion(version.bundleVersionId, m_serverCourseId);
        co_await std::move(deleting);
        if (self && self->shown()) {
            SnackBar::show(this, QStringLiteral("Deleted version %1.").arg(version.version));
            // load handles its own failures, so an error while reloading appears as a loading
            // error and does not reach the handler below. The deletion itself has already been
            // reported as done.
            QCoro::Task<void> reloading = load();
            co_await std::move(reloading);
        }
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Deleting a bundle version failed:" << text;
        if (self && self->shown()) {
            // Only stored here; the render at the end of the method brings it to the screen. The
            // list is not reloaded, so the version stays in it.
            m_error = text;
        }
    }
    if (self && self->shown()) {
        // A later deletion may have taken the mark over; this end clears it.
        m_deleting.reset();
        render();
    }
}

// Brings the whole page in line with the state members. It can be called at any time and any
// number of times, since the old rows are dropped before new ones are built. The error card is
// independent of the rest and can stand above the list.
void BundleVersionsPage::render()
{
    m_errorCard->setVisible(m_error.has_value());
    m_errorText->setText(m_error.value_or(QString()));
    m_spinner->setVisible(m_loading);
    m_empty->setVisible(!m_loading && m_versions.empty());
    m_scroll->setVisible(!m_loading && !m_versions.empty());
    if (m_rows) {
        // A row's button may be what led here: it goes after its event.
        m_rows->hide();
        m_rows->deleteLater();
        m_rows = nullptr;
    }
    if (m_loading || m_versions.empty()) {
        return;
    }
    m_rows = new QWidget();
    m_rows->setObjectName(QStringLiteral("bundle_version_rows"));
    auto *column = new QVBoxLayout(m_rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    for (const TeacherBundleVersionSummary &version : m_versions) {
        column->addWidget(buildRow(version));
    }
    // Index 0 puts the rows above the permanent stretch, and the layout makes the list widget
    // their parent.
    m_rowsColumn->insertWidget(0, m_rows);
}

QWidget *BundleVersionsPage::buildRow(const TeacherBundleVersionSummary &version)
{
    // The id makes each row's object name distinct: version id 7 gives bundle_version_7.
    QFrame *row = listCard(QStringLiteral("bundle_version_%1").arg(version.bundleVersionId));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(16, 8, 8, 8);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(plainTextLabel(QStringLiteral("bundle_version_title"), bundleVersionTitle(version)));
    QLabel *subtitle = plainTextLabel(QStringLiteral("bundle_version_subtitle"), bundleVersionSubtitle(version));
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(subtitle);
    line->addLayout(texts, 1);
    // An empty m_deleting equals no id, so without a deletion every row gets its button. The early
    // return leaves the marked row without one, so it cannot be deleted twice from there.
    if (m_deleting == version.bundleVersionId) {
        auto *busy = new QProgressBar();
        busy->setObjectName(QStringLiteral("bundle_version_deleting"));
        // The 0 to 0 range shows a moving busy bar, as there is no progress to measure.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(24, 6);
        line->addWidget(busy, 0, Qt::AlignVCenter);
        return row;
    }
    QToolButton *remove = deleteIconButton(QStringLiteral("delete_bundle_version_button"), AppIcon::DeleteOutline);
    // The lambda holds its own copy of the version, since the reference points into m_versions,
    // which a reload replaces.
    connect(remove, &QToolButton::clicked, this,
            [this, version] { start(deleteVersion(version), QStringLiteral("Deleting a bundle version")); });
    line->addWidget(remove, 0, Qt::AlignVCenter);
    return row;
}

} // namespace corvida
