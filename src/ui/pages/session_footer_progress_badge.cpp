/*
 * Keeps one label in step with two live database queries: the pass rule that applies to the
 * student on this course, and the progress row of the knowledge point. A new value on either
 * stream only triggers refresh, which rebuilds the text from the last value of both. A failed
 * stream puts its error text in the label instead.
 */
#include "ui/pages/session_footer_progress_badge.h"

#include "db/app_database.h"
#include "db/query_stream.h"
#include "ui/progress_display.h"
#include "ui/shell/theme.h"
#include "ui/widgets/page_task.h"

#include <QHBoxLayout>
#include <QLabel>

namespace corvida {

SessionFooterProgressBadge::SessionFooterProgressBadge(AppDatabase &database, qint64 studentId,
                                                       qint64 courseVersionId, const QString &kpKey, QWidget *parent)
    : QFrame(parent), m_label(new QLabel())
{
    setObjectName(QStringLiteral("student_session_progress_badge"));
    setStyleSheet(QStringLiteral("#student_session_progress_badge { background: %1; border-radius: 10px; }")
                      .arg(styleColor(themeColors().surfaceContainerHighest)));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 4, 10, 4);
    m_label->setObjectName(QStringLiteral("student_session_progress_text"));
    // Plain text, because the label also shows error messages, whose characters must not be read
    // as markup.
    m_label->setTextFormat(Qt::PlainText);
    QFont font = m_label->font();
    font.setWeight(QFont::DemiBold);
    m_label->setFont(font);
    layout->addWidget(m_label);

    const StudentKpKey key{.studentId = studentId, .courseVersionId = courseVersionId, .kpKey = kpKey};
    // Both streams are set before either listener is attached, because refresh dereferences both.
    m_rule = database.watchResolvedStudentPassRule(key.course());
    m_progress = database.watchProgress(key);
    const auto onFailure = [this](const std::exception_ptr &error) { showFailure(error); };
    m_rule->listen(this, [this](const ResolvedStudentPassRule &) { refresh(); }, onFailure);
    m_progress->listen(this, [this](const std::optional<ProgressEntry> &) { refresh(); }, onFailure);
    refresh();
}

// Defaulted here, where query_stream.h is included: deleting the unique_ptr members needs the
// complete QueryStream type.
SessionFooterProgressBadge::~SessionFooterProgressBadge() = default;

QString SessionFooterProgressBadge::text() const
{
    return m_label->text();
}

void SessionFooterProgressBadge::refresh()
{
    // A stream that failed last keeps its failure on show until it reads again.
    for (const QueryStreamBase *stream : {static_cast<const QueryStreamBase *>(m_rule.get()),
                                          static_cast<const QueryStreamBase *>(m_progress.get())}) {
        if (stream->error()) {
            // A new pass rule therefore does not cover up a failed progress stream.
            showFailure(stream->error());
            return;
        }
    }
    // Until the rule has been read the default rule stands in.
    const ResolvedStudentPassRule rule = m_rule->hasValue() ? m_rule->value() : ResolvedStudentPassRule();
    // A stream not read yet and a knowledge point without a progress row both give nullopt.
    const std::optional<ProgressEntry> progress = m_progress->hasValue() ? m_progress->value() : std::nullopt;
    m_label->setText(SessionProgressDisplayValue::fromProgress(rule, progress).compactLabel());
}

void SessionFooterProgressBadge::showFailure(const std::exception_ptr &error)
{
    logSilencedPageFailure(QStringLiteral("Watching the session progress"), error);
    m_label->setText(pageErrorText(error));
}

} // namespace corvida
