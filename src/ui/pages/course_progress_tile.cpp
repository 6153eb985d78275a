/*
 * Shows one course row and keeps its percentage current. The outline text is parsed into a set of
 * leaf ids, a stream delivers the student's progress entries, and recompute turns both into the
 * percentage before refresh writes the labels, cursor and button. A new course row or new flags
 * arrive through update and take the same path. A language change runs refresh alone, since the
 * numbers do not depend on it.
 */
#include "ui/pages/course_progress_tile.h"

#include "db/app_database.h"
#include "db/query_stream.h"
#include "models/skill_tree_parser.h"
#include "services/sync/enrollment_fingerprints.h"
#include "ui/widgets/page_task.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace corvida {

CourseProgressTile::CourseProgressTile(AppDatabase &database, CourseVersion course, qint64 studentId, Flags flags,
                                       QWidget *parent)
    : QFrame(parent)
    , m_database(database)
    , m_course(std::move(course))
    , m_studentId(studentId)
    , m_flags(std::move(flags))
    , m_title(new QLabel(this))
    , m_subtitle(new QLabel(this))
    , m_quit(new QPushButton(this))
{
    setObjectName(QStringLiteral("course_item_%1").arg(m_course.id));
    setFrameShape(QFrame::StyledPanel);
    setMinimumHeight(64);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 12, 8);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    // Course names come from teachers and the server: plain text only.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setObjectName(QStringLiteral("course_title"));
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.1);
    m_title->setFont(titleFont);
    m_subtitle->setTextFormat(Qt::PlainText);
    m_subtitle->setObjectName(QStringLiteral("course_progress"));
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);
    m_quit->setObjectName(QStringLiteral("course_quit_button"));
    m_quit->setFlat(true);
    row->addWidget(m_quit);
    connect(m_quit, &QPushButton::clicked, this, [this] {
        if (m_flags.onQuit) {
            // Copied before the call, because the handler may lead to update, which replaces
            // m_flags and would destroy the function while it runs. The mouse handler does the
            // same with onOpen.
            auto onQuit = m_flags.onQuit;
            onQuit();
        }
    });

    // Filled before listening starts, since the listener's recompute measures the entries against
    // this set and an empty set gives 0.
    m_leafIds = computeLeafIds(m_course.textbookText);
    m_progress = m_database.watchProgressForCourse({.studentId = m_studentId, .courseVersionId = m_course.id});
    m_progress->listen(
        this,
        [this](const std::vector<ProgressEntry> &entries) {
            // Kept so that update can compute the percentage for a changed outline without waiting
            // for the stream to deliver again.
            m_entries = entries;
            recompute();
        },
        [](const std::exception_ptr &error) {
            // The row keeps the percentage it showed.
            logSilencedPageFailure(QStringLiteral("Watching course progress"), error);
        });
    // Gives the row its texts without waiting for entries; with none so far it reads 0%.
    recompute();
}

// Defined here because the unique_ptr member needs the complete QueryStream type, which the header
// only declares.
CourseProgressTile::~CourseProgressTile() = default;

void CourseProgressTile::update(const CourseVersion &course, Flags flags)
{
    // Compared before m_course is overwritten. The progress stream and the object name stay with
    // the id given at construction, so the new row must be of the same course version.
    const bool outlineChanged = course.textbookText != m_course.textbookText;
    m_course = course;
    m_flags = std::move(flags);
    if (outlineChanged) {
        m_leafIds = computeLeafIds(m_course.textbookText);
    }
    recompute();
}

QSet<QString> CourseProgressTile::computeLeafIds(const QString &textbookText)
{
    QSet<QString> leaves;
    const SkillTreeParseResult parsed = SkillTreeParser().parse(textbookText);
    for (const SkillNodePtr &node : parsed.nodes()) {
        if (!node->isPlaceholder && node->children.isEmpty()) {
            leaves.insert(node->id);
        }
    }
    return leaves;
}

// Leaves without an entry still count in the divisor. With four leaves, one passed hard, one
// medium, one easy and one untouched, the sum is 100 + 66 + 33 = 199, and 199 / 400 gives 49.75,
// shown as 50. The result stays within 100 as long as each leaf has at most one entry.
int CourseProgressTile::calculateProgressPercent(const std::vector<ProgressEntry> &entries,
                                                 const QSet<QString> &leafIds)
{
    if (leafIds.isEmpty()) {
        return 0;
    }
    double sum = 0;
    for (const ProgressEntry &entry : entries) {
        if (!leafIds.contains(entry.kpKey)) {
            continue;
        }
        // The hardest pass decides, and lit is asked last: a lit entry with only an easy pass
        // counts 33, not 100.
        if (entry.hardPassedCount >= 1) {
            sum += 100;
        } else if (entry.mediumPassedCount >= 1) {
            sum += 66;
        } else if (entry.easyPassedCount >= 1) {
            sum += 33;
        } else if (entry.lit) {
            sum += 100;
        }
    }
    return static_cast<int>(std::round(sum / (leafIds.size() * 100.0) * 100.0));
}

QString CourseProgressTile::displayCourseName(const QString &subject)
{
    return enrollmentsync::stripVersionSuffix(subject);
}

void CourseProgressTile::recompute()
{
    m_percent = calculateProgressPercent(m_entries, m_leafIds);
    refresh();
}

void CourseProgressTile::refresh()
{
    m_title->setText(displayCourseName(m_course.subject));
    m_subtitle->setText(tr("Progress ") + QString::number(m_percent) + QLatin1Char('%'));
    m_title->setEnabled(m_flags.hasSource);
    m_subtitle->setEnabled(m_flags.hasSource);
    setCursor(m_flags.hasSource && m_flags.onOpen ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Sending wins over a pending quit when both are set, and either one disables the button
    // below.
    m_quit->setText(m_flags.sending       ? tr("Sending...")
                    : m_flags.quitPending ? tr("Quit Pending")
                                          : tr("Request Quit"));
    m_quit->setEnabled(!m_flags.sending && !m_flags.quitPending && m_flags.onQuit != nullptr);
}

void CourseProgressTile::mouseReleaseEvent(QMouseEvent *event)
{
    // The release must fall inside the row, so dragging off it before letting go cancels the
    // click.
    if (event->button() == Qt::LeftButton && m_flags.hasSource && m_flags.onOpen && rect().contains(event->position().toPoint())) {
        auto onOpen = m_flags.onOpen;
        onOpen();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void CourseProgressTile::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        refresh();
    }
    QFrame::changeEvent(event);
}

} // namespace corvida
