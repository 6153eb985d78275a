#include "ui/pages/course_version_page.h"

#include "db/app_database.h"
#include "state/app_services.h"
#include "ui/pages/skill_tree_page.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_environment.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/page_texts.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

namespace corvida {

namespace {

QString normalisedFolder(const QString &folder)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(folder));
}

// Adds the buttons at the bottom right of `column`; each closes `dialog`
// with its result code.
void addDialogButtons(PageDialog *dialog, QVBoxLayout *column,
                      const std::vector<std::tuple<QString, QString, int>> &buttons)
{
    QHBoxLayout *row = dialogButtonRow(column);
    for (const auto &[objectName, text, code] : buttons) {
        QPushButton *button = dialogButton(objectName, text, dialog);
        row->addWidget(button);
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, code = code] { dialog->done(code); });
    }
}

// Result codes of the reload choice beyond Rejected (0) and Accepted (1).
constexpr int kOverride = 2;
constexpr int kWipe = 3;

} // namespace

CourseVersionPage::CourseVersionPage(AppContext &context, qint64 teacherId, std::optional<qint64> courseVersionId,
                                     QWidget *parent)
    : QWidget(parent)
    , m_teacherId(teacherId)
    , m_courseVersionId(courseVersionId)
    , m_context(&context)
    , m_bar(new AppBar())
    , m_openingIndicator(new QProgressBar())
    , m_formArea(nullptr)
    , m_form(new QWidget())
    , m_folderLabel(new QLabel())
    , m_folderHint(new QLabel())
    , m_folder(new QLineEdit())
    , m_browse(new QPushButton())
    , m_courseLabel(new QLabel())
    , m_load(new QPushButton())
    , m_viewTree(new QPushButton())
{
    setObjectName(QStringLiteral("CourseVersionPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_bar->setActions(buildAppBarActionsWithClose(this, m_context));
    m_bar->setBackButtonVisible(true);
    layout->addWidget(m_bar);

    m_openingIndicator->setObjectName(QStringLiteral("course_page_opening"));
    m_openingIndicator->setRange(0, 0);
    m_openingIndicator->setTextVisible(false);
    m_openingIndicator->setMaximumWidth(240);
    layout->addWidget(m_openingIndicator, 0, Qt::AlignCenter);

    auto *scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *column = new QVBoxLayout(m_form);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    m_folderLabel->setTextFormat(Qt::PlainText);
    column->addWidget(m_folderLabel);
    auto *folderRow = new QHBoxLayout();
    m_folder->setObjectName(QStringLiteral("course_folder"));
    m_folder->setReadOnly(true);
    m_browse->setObjectName(QStringLiteral("browse_course_folder"));
    folderRow->addWidget(m_folder, 1);
    folderRow->addWidget(m_browse);
    column->addLayout(folderRow);
    m_folderHint->setObjectName(QStringLiteral("course_folder_hint"));
    m_folderHint->setTextFormat(Qt::PlainText);
    m_folderHint->setWordWrap(true);
    m_folderHint->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(m_folderHint);
    // Course names come from folders and teachers: plain text only.
    m_courseLabel->setObjectName(QStringLiteral("course_name"));
    m_courseLabel->setTextFormat(Qt::PlainText);
    QFont semiBold = m_courseLabel->font();
    semiBold.setWeight(QFont::DemiBold);
    m_courseLabel->setFont(semiBold);
    column->addWidget(m_courseLabel);
    auto *actions = new QHBoxLayout();
    m_load->setObjectName(QStringLiteral("load_course_button"));
    m_viewTree->setObjectName(QStringLiteral("view_tree_button"));
    m_viewTree->setFlat(true);
    actions->addWidget(m_load);
    actions->addWidget(m_viewTree);
    actions->addStretch(1);
    column->addLayout(actions);
    column->addStretch(1);
    scroll->setWidget(m_form);
    layout->addWidget(scroll, 1);
    m_formArea = scroll;

    connect(m_browse, &QPushButton::clicked, this,
            [this] { startPageTask(this, browseFolder(), QStringLiteral("Browse course folder")); });
    connect(m_load, &QPushButton::clicked, this,
            [this] { startPageTask(this, loadCourse(), QStringLiteral("Course load")); });
    connect(m_viewTree, &QPushButton::clicked, this, [this] {
        if (m_courseVersion) {
            PageNavigator::pushFrom(this, new SkillTreePage(*m_context, m_courseVersion->id, true));
        }
    });
    retranslate();
    refresh();
}

CourseVersionPage::~CourseVersionPage() = default;

QString CourseVersionPage::folder() const
{
    return m_folder->text();
}

bool CourseVersionPage::event(QEvent *event)
{
    if (event->type() == QEvent::Show && !m_initialised) {
        initialise();
    } else if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    return QWidget::event(event);
}

void CourseVersionPage::initialise()
{
    m_initialised = true;
    if (m_context && m_courseVersionId) {
        try {
            m_courseVersion = m_context->database().getCourseVersionById(*m_courseVersionId);
        } catch (...) {
            // The page opens as for a course it cannot find; a load then
            // reports the problem.
            logSilencedPageFailure(QStringLiteral("Reading the course version"), std::current_exception());
        }
        if (m_courseVersion) {
            m_folder->setText(initialReloadFolderPath(*m_courseVersion));
            m_courseName = m_courseVersion->subject;
        }
    }
    m_opening = false;
    refresh();
}

void CourseVersionPage::retranslate()
{
    m_bar->setTitle(tr("Load Course"));
    m_folderLabel->setText(tr("Course folder"));
    m_folder->setPlaceholderText(tr("Select a course folder"));
    m_folderHint->setText(
        tr("A course folder holds contents.txt, the outline with one knowledge point per line (\"1 Fractions\", "
           "\"1.1 (Halves)\"); a lecture for every knowledge point (1.1_lecture.txt); and, if you like, its "
           "questions (1.1_easy.txt, 1.1_medium.txt, 1.1_hard.txt). The format and an example course are in "
           "docs/course-folder.md and docs/example-course of the application's source."));
    m_browse->setText(tr("Browse"));
    m_viewTree->setText(tr("View Tree"));
    refresh();
}

void CourseVersionPage::refresh()
{
    m_openingIndicator->setVisible(m_opening);
    m_formArea->setVisible(!m_opening);
    m_browse->setEnabled(!m_loading);
    m_load->setEnabled(!m_loading);
    m_load->setText(m_loading ? tr("Loading...") : m_courseVersion ? tr("Reload Course") : tr("Load Course"));
    m_courseLabel->setVisible(m_courseName.has_value());
    m_courseLabel->setText(tr("Course: ") + m_courseName.value_or(QString()));
    m_viewTree->setVisible(m_courseVersion && !m_courseVersion->sourcePath.value_or(QString()).trimmed().isEmpty());
}

QString CourseVersionPage::initialReloadFolderPath(const CourseVersion &course)
{
    const QString folder = course.sourcePath.value_or(QString()).trimmed();
    if (folder.isEmpty() || normalisedFolder(folder).contains(QLatin1String("downloaded_courses"))) {
        return {};
    }
    return folder;
}

QCoro::Task<void> CourseVersionPage::browseFolder()
{
    QPointer<CourseVersionPage> self(this);
    std::optional<QString> picked;
    QString failure;
    try {
        QCoro::Task<std::optional<QString>> picking =
            m_context->folderPicker().pickFolder(this, tr("Select course folder"), m_folder->text());
        picked = co_await std::move(picking);
    } catch (...) {
        failure = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "The folder dialog failed:" << failure;
    }
    if (!self) {
        co_return;
    }
    if (!failure.isEmpty()) {
        QCoro::Task<void> shown = showLoadError(failure);
        co_await std::move(shown);
        co_return;
    }
    const QString folder = picked.value_or(QString()).trimmed();
    if (folder.isEmpty()) {
        co_return;
    }
    m_folder->setText(folder);
    m_courseName = m_courseVersion ? m_courseVersion->subject : QFileInfo(normalisedFolder(folder)).fileName();
    refresh();
}

QCoro::Task<void> CourseVersionPage::loadCourse()
{
    QPointer<CourseVersionPage> self(this);
    if (m_loading) {
        co_return;
    }
    const QString folder = m_folder->text().trimmed();
    if (folder.isEmpty()) {
        QCoro::Task<void> shown = showLoadError(tr("Course folder is required."));
        co_await std::move(shown);
        co_return;
    }
    if (!m_context) {
        co_return;
    }
    m_loading = true;
    refresh();
    // Held for the whole load: the services outlive a restart of the tree.
    std::shared_ptr<AppServices> services = m_context->services();
    const qint64 teacherId = m_teacherId;
    std::optional<QString> failure;
    try {
        std::optional<qint64> target = m_courseVersionId;
        if (!target && m_courseVersion) {
            target = m_courseVersion->id;
        }
        CourseLoadPreview preview = services->courseService->previewCourseLoad(target, folder);
        if (!preview.ok) {
            failure = preview.message;
        } else {
            QCoro::Task<std::optional<CourseReloadMode>> resolving = resolveReloadMode(preview);
            const std::optional<CourseReloadMode> mode = co_await std::move(resolving);
            if (self && mode) {
                QCoro::Task<CourseLoadResult> applying =
                    services->courseService->applyCourseLoad(*mode, std::move(preview), teacherId);
                CourseLoadResult result = co_await std::move(applying);
                if (!self) {
                    co_return;
                }
                if (result.ok) {
                    if (result.courseVersion) {
                        m_courseVersion = result.courseVersion;
                    }
                    if (m_courseVersion) {
                        m_courseName = m_courseVersion->subject;
                        const QString stored = m_courseVersion->sourcePath.value_or(QString());
                        m_folder->setText(stored.isEmpty() ? folder : stored);
                    }
                    SnackBar::show(this, tr("Course loaded."));
                } else {
                    failure = result.message;
                }
            }
        }
    } catch (...) {
        failure = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Course load failed:" << *failure;
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        QCoro::Task<void> shown = showLoadError(*failure);
        co_await std::move(shown);
        if (!self) {
            co_return;
        }
    }
    m_loading = false;
    refresh();
}

QCoro::Task<std::optional<CourseReloadMode>> CourseVersionPage::resolveReloadMode(CourseLoadPreview preview)
{
    QPointer<CourseVersionPage> self(this);
    if (!preview.hasExistingData || !preview.courseVersionId) {
        co_return CourseReloadMode::fresh;
    }
    QCoro::Task<std::optional<CourseReloadMode>> choosing = showReloadChoiceDialog();
    const std::optional<CourseReloadMode> choice = co_await std::move(choosing);
    if (!self || !choice) {
        co_return std::nullopt;
    }
    if (*choice == CourseReloadMode::wipe) {
        QCoro::Task<bool> asking = confirmDeleteDialog();
        const bool confirmed = co_await std::move(asking);
        co_return confirmed && self ? std::optional(CourseReloadMode::wipe) : std::nullopt;
    }
    if (!preview.removedEntries.isEmpty()) {
        QCoro::Task<bool> asking = confirmDeletedNodesDialog(preview.removedEntries);
        const bool confirmed = co_await std::move(asking);
        co_return confirmed && self ? std::optional(CourseReloadMode::override) : std::nullopt;
    }
    co_return CourseReloadMode::override;
}

QCoro::Task<std::optional<CourseReloadMode>> CourseVersionPage::showReloadChoiceDialog()
{
    auto *dialog = new PageDialog(this, "reload_choice_dialog"_dialog);
    QVBoxLayout *column = dialogColumn(dialog);
    column->addWidget(dialogTitleLabel(tr("Reload course?"), dialog));
    column->addWidget(dialogTextLabel(tr("This will replace the existing course data. Override maps student progress by "
                                    "text. Delete removes all student progress."),
                                 dialog));
    addDialogButtons(dialog, column,
                     {{QStringLiteral("dialog_cancel_button"), tr("Cancel"), QDialog::Rejected},
                      {QStringLiteral("reload_override_button"), tr("Override"), kOverride},
                      {QStringLiteral("reload_delete_button"), tr("Delete"), kWipe}});
    QCoro::Task<int> shown = dialog->openAndWait();
    const int code = co_await std::move(shown);
    if (code == kOverride) {
        co_return CourseReloadMode::override;
    }
    if (code == kWipe) {
        co_return CourseReloadMode::wipe;
    }
    co_return std::nullopt;
}

QCoro::Task<bool> CourseVersionPage::confirmDeleteDialog()
{
    QCoro::Task<bool> asked =
        confirmDialog(this, {.name = "delete_course_data_dialog"_dialog,
                             .title = tr("Delete course data?"),
                             .text = tr("This will delete all student progress for this course. Continue?"),
                             .cancelText = tr("Cancel"),
                             .confirmText = tr("Delete")});
    const bool confirmed = co_await std::move(asked);
    co_return confirmed;
}

QString CourseVersionPage::deletedNodesText(const QList<CourseReloadEntry> &entries)
{
    int total = 0;
    QStringList lines;
    for (const CourseReloadEntry &entry : entries) {
        total += entry.sessionCount;
        QString line = entry.rawLine.trimmed();
        if (line.isEmpty()) {
            line = (entry.id + QLatin1Char(' ') + entry.title.trimmed()).trimmed();
        }
        if (entry.sessionCount >= 1) {
            line += QStringLiteral(" (sessions deleted: %1)").arg(entry.sessionCount);
        }
        lines << line;
    }
    QString text;
    if (total >= 1) {
        text = QStringLiteral("This reload will delete %1 linked sessions.\n\n").arg(total);
    }
    return text + lines.join(QLatin1Char('\n'));
}

QCoro::Task<bool> CourseVersionPage::confirmDeletedNodesDialog(QList<CourseReloadEntry> entries)
{
    auto *dialog = new PageDialog(this, "deleted_nodes_dialog"_dialog, PageDialog::Placement::Inset);
    QVBoxLayout *column = dialogColumn(dialog);
    column->addWidget(dialogTitleLabel(tr("Deleted nodes"), dialog));
    auto *scroll = new QScrollArea(dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    QLabel *body = dialogTextLabel(tr("These nodes are missing in the new contents and their progress will be deleted:") +
                                  QStringLiteral("\n\n") + deletedNodesText(entries),
                              nullptr, true);
    body->setObjectName(QStringLiteral("dialog_message"));
    body->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);
    addDialogButtons(dialog, column,
                     {{QStringLiteral("dialog_cancel_button"), tr("Cancel"), QDialog::Rejected},
                      {QStringLiteral("dialog_confirm_button"), tr("OK"), QDialog::Accepted}});
    QCoro::Task<int> shown = dialog->openAndWait();
    const int code = co_await std::move(shown);
    co_return code == QDialog::Accepted;
}

QCoro::Task<void> CourseVersionPage::showLoadError(QString message)
{
    // A preview can list a problem per outline line: the message scrolls.
    auto *dialog = new PageDialog(this, "course_load_failed_dialog"_dialog);
    QVBoxLayout *column = dialogColumn(dialog);
    column->addWidget(dialogTitleLabel(tr("Course load failed"), dialog));
    auto *scroll = new QScrollArea(dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setMaximumSize(720, 480);
    QLabel *body = dialogTextLabel(message, nullptr, true);
    body->setObjectName(QStringLiteral("dialog_message"));
    body->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);
    addDialogButtons(dialog, column, {{QStringLiteral("dialog_close_button"), pageText(this, PageText::Close),
                                       QDialog::Accepted}});
    QCoro::Task<int> shown = dialog->openAndWait();
    co_await std::move(shown);
}

} // namespace corvida
