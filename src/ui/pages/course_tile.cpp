/*
 * Shows one course version with its action buttons and turns clicks into calls of the functions
 * held in its flags. The widgets are built and connected once; refresh then writes the texts and
 * enabled states that depend on the course, the flags or the language, so update and a language
 * change both end there. Clicks read m_flags at that moment, which is why replaced flags need no
 * new connections. The name also depends on the tile's width and is therefore cut again on each
 * resize.
 */
#include "ui/pages/course_tile.h"

#include "services/sync/enrollment_fingerprints.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

CourseTile::CourseTile(CourseVersion course, Flags flags, QWidget *parent)
    : QFrame(parent)
    , m_course(std::move(course))
    , m_flags(std::move(flags))
    , m_name(new QLabel(this))
    , m_labels(new QLabel(this))
    , m_approval(new QLabel(this))
    , m_actions(new QHBoxLayout())
    , m_reload(new QPushButton(this))
    , m_pull(new QPushButton(this))
    , m_subjectLabels(new QPushButton(QStringLiteral("Subject Labels"), this))
    , m_bundleVersions(new QPushButton(QStringLiteral("Bundle Versions"), this))
    , m_delete(new QToolButton(this))
    , m_upload(new QPushButton(this))
{
    setObjectName(QStringLiteral("course_tile_%1").arg(m_course.id));
    setFrameShape(QFrame::StyledPanel);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 10, 12, 8);
    column->setSpacing(4);
    // Subjects and labels come from teachers and the server: plain text only.
    for (QLabel *label : {m_name, m_labels, m_approval}) {
        label->setTextFormat(Qt::PlainText);
        column->addWidget(label);
    }
    m_name->setObjectName(QStringLiteral("course_tile_name"));
    // Cut to the tile's width, never widening it.
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont nameFont = m_name->font();
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.1);
    nameFont.setBold(true);
    m_name->setFont(nameFont);
    m_labels->setObjectName(QStringLiteral("course_tile_labels"));
    m_approval->setObjectName(QStringLiteral("course_tile_approval"));

    m_reload->setObjectName(QStringLiteral("course_edit_%1").arg(m_course.id));
    m_pull->setObjectName(QStringLiteral("pull_latest_server_button"));
    m_subjectLabels->setObjectName(QStringLiteral("subject_labels_button"));
    m_bundleVersions->setObjectName(QStringLiteral("bundle_versions_button"));
    for (QPushButton *button : {m_reload, m_subjectLabels, m_pull, m_bundleVersions}) {
        button->setFlat(true);
        m_actions->addWidget(button);
    }
    m_delete->setObjectName(QStringLiteral("delete_course_button"));
    m_delete->setIcon(appIcon(AppIcon::Delete, themeColors().onSurfaceVariant));
    m_delete->setAutoRaise(true);
    m_actions->addWidget(m_delete);
    // The stretch takes the spare width, keeping the buttons before it at the left and the upload
    // button at the right.
    m_actions->addStretch(1);
    m_upload->setObjectName(QStringLiteral("upload_bundle_button"));
    m_actions->addWidget(m_upload);
    column->addLayout(m_actions);
    connect(m_reload, &QPushButton::clicked, this, [this] {
        // The condition makes a local copy, so the function survives its own call even if it leads
        // to update and m_flags is replaced. The other click handlers copy theirs for the same
        // reason.
        if (auto onReload = m_flags.onReload) {
            onReload();
        }
    });
    connect(m_pull, &QPushButton::clicked, this, [this] {
        // Asks the current flags again rather than relying on the button's enabled state alone.
        if (!canPull(m_flags)) {
            return;
        }
        if (auto onPull = m_flags.onPull) {
            onPull();
        }
    });
    // Takes a pointer to the member, not the function itself, so the lookup happens at the click
    // and finds what the last update set. An empty function makes the click do nothing.
    const auto run = [this](std::function<void()> Flags::*action) {
        if (auto call = m_flags.*action) {
            call();
        }
    };
    connect(m_subjectLabels, &QPushButton::clicked, this, [run] { run(&Flags::onSubjectLabels); });
    connect(m_bundleVersions, &QPushButton::clicked, this, [run] { run(&Flags::onBundleVersions); });
    connect(m_delete, &QToolButton::clicked, this, [run] { run(&Flags::onDelete); });
    connect(m_upload, &QPushButton::clicked, this, [this] {
        if (auto onUpload = m_flags.onUpload; onUpload && !m_flags.uploading) {
            onUpload();
        }
    });
    refresh();
}

// The object names keep the id given at construction, so the row passed in must be of the same
// course version.
void CourseTile::update(const CourseVersion &course, Flags flags)
{
    m_course = course;
    m_flags = std::move(flags);
    refresh();
}

// Names keep the order of the server's list: Algebra and Physics become "Labels: Algebra,
// Physics".
QString CourseTile::labelsLine(const std::optional<TeacherCourseSummary> &remoteCourse)
{
    if (!remoteCourse || remoteCourse->subjectLabels.empty()) {
        return QStringLiteral("No subject labels");
    }
    QStringList names;
    for (const SubjectLabelSummary &label : remoteCourse->subjectLabels) {
        names << label.name;
    }
    return QStringLiteral("Labels: ") + names.join(QStringLiteral(", "));
}

bool CourseTile::canPull(const Flags &flags)
{
    // A missing bundle version id and an id of 0 both count as no bundle, and a pull already
    // running blocks a second one.
    return !flags.pulling && flags.remoteCourse && flags.remoteCourse->latestBundleVersionId.value_or(0) > 0;
}

void CourseTile::refresh()
{
    elideName();
    m_labels->setText(labelsLine(m_flags.remoteCourse));
    // Without a server course the status is empty, and an empty status hides the whole line
    // instead of leaving a bare "Approval: ".
    const QString approval = m_flags.remoteCourse ? m_flags.remoteCourse->approvalStatus : QString();
    m_approval->setText(QStringLiteral("Approval: ") + approval);
    m_approval->setVisible(!approval.isEmpty());
    m_reload->setText(tr("Reload Course"));
    m_delete->setToolTip(tr("Delete course"));
    m_pull->setText(m_flags.pulling ? QStringLiteral("Pulling...") : QStringLiteral("Pull Latest Server"));
    m_pull->setEnabled(canPull(m_flags));
    m_upload->setText(m_flags.uploading ? tr("Uploading...") : tr("Upload Bundle"));
    // An empty function disables the button, which is how a course version that cannot be uploaded
    // shows it.
    m_upload->setEnabled(!m_flags.uploading && m_flags.onUpload != nullptr);
}

// Starts from the full subject, not from the text on the label, so a name cut earlier grows back
// when the tile widens. A subject such as "Algebra_1700000000" reads "Algebra"; the tooltip keeps
// that name uncut. The lower bound of 40 pixels leaves something readable while the label has
// little or no width.
void CourseTile::elideName()
{
    const QString name = enrollmentsync::stripVersionSuffix(m_course.subject);
    m_name->setToolTip(name);
    m_name->setText(m_name->fontMetrics().elidedText(name, Qt::ElideRight, qMax(40, m_name->width())));
}

void CourseTile::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    elideName();
}

void CourseTile::changeEvent(QEvent *event)
{
    // The texts from tr() are stored in the widgets as plain strings, so they have to be set again
    // in the new language.
    if (event->type() == QEvent::LanguageChange) {
        refresh();
    }
    QFrame::changeEvent(event);
}

} // namespace corvida
