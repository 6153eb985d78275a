#include "ui/pages/tts_logs_page.h"

#include "services/speech/tts_log_repository.h"
#include "state/app_services.h"
#include "ui/pages/log_viewer_widgets.h"
#include "ui/shell/app_context.h"
#include "ui/widgets/page_task.h"

#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

namespace corvida {

namespace {

constexpr int kGroupRole = Qt::UserRole;

// Alike in both languages, as the "TTS" of these lines has always been.
QString kindOf(const TtsLogGroup &group)
{
    return group.isSpeechToText() ? QStringLiteral("STT") : QStringLiteral("TTS");
}

QString timeOfDay(const QDateTime &time)
{
    return time.toString(QStringLiteral("HH:mm:ss"));
}

// The list with a margin of 12 around it.
QWidget *listWithMargin()
{
    auto *margin = new QWidget();
    auto *inner = new QVBoxLayout(margin);
    inner->setContentsMargins(12, 12, 12, 12);
    inner->addWidget(new QListWidget());
    return margin;
}

} // namespace

TtsLogsPage::TtsLogsPage(AppContext &context, QWidget *parent)
    : LogViewerPage(context, QStringLiteral("TtsLogsPage"), listWithMargin(), parent)
    , m_repository(context.services()->ttsLogRepository)
    , m_list(findChild<QListWidget *>())
{
    m_list->setObjectName(QStringLiteral("tts_log_list"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setItemDelegate(new TwoLineRowDelegate(m_list));
    onRowChosen(m_list, [this](const QModelIndex &index) {
        startPageTask(this, showDetails(std::size_t(index.data(kGroupRole).toULongLong())),
                      QStringLiteral("TTS log details"));
    });
    render();
}

TtsLogsPage::~TtsLogsPage() = default;

QString TtsLogsPage::title() const
{
    return tr("TTS Logs");
}

QString TtsLogsPage::emptyText() const
{
    return tr("No TTS logs yet.");
}

QCoro::Task<std::function<void()>> TtsLogsPage::read()
{
    const std::shared_ptr<TtsLogRepository> repository = m_repository;
    QCoro::Task<QList<TtsLogEntry>> reading = repository->loadEntries();
    const QList<TtsLogEntry> entries = co_await std::move(reading);
    co_return [this, groups = groupTtsLogEntries(entries)]() mutable { m_groups = std::move(groups); };
}

QString TtsLogsPage::statusLine(const std::optional<qint64> &code) const
{
    return tr("Status: ") + (code ? QString::number(*code) : tr("Unknown"));
}

bool TtsLogsPage::showContent()
{
    if (m_groups.empty()) {
        return false;
    }
    m_list->clear();
    for (std::size_t i = 0; i < m_groups.size(); ++i) {
        const TtsLogGroup &group = m_groups[i];
        auto *row = new QListWidgetItem(kindOf(group) + QLatin1Char(' ') + group.eventSummary() +
                                        QStringLiteral(" - ") + timeOfDay(group.createdAt));
        row->setData(TwoLineRowDelegate::kSubtitleRole, statusLine(group.statusCode()));
        row->setData(kGroupRole, QVariant::fromValue(quint64(i)));
        m_list->addItem(row);
    }
    return true;
}

QCoro::Task<void> TtsLogsPage::showDetails(std::size_t index)
{
    if (index >= m_groups.size()) {
        co_return;
    }
    // A copy: a refresh while the dialog is open replaces the lines.
    const TtsLogGroup group = m_groups[index];
    const QString unknown = tr("Unknown");
    QStringList lines;
    lines << tr("Time: ") + group.createdAt.toString(Qt::ISODateWithMs) << tr("Event: ") + group.eventSummary()
          << statusLine(group.statusCode());
    if (!group.model.isEmpty()) {
        lines << tr("Model: ") + group.model;
    }
    if (!group.voice.isEmpty()) {
        lines << tr("Voice: ") + group.voice;
    }
    if (!group.baseUrl.isEmpty()) {
        lines << tr("Base URL: ") + group.baseUrl;
    }
    if (group.sessionId) {
        lines << tr("Session ID: ") + QString::number(*group.sessionId);
    }
    QStringList messages;
    for (const TtsLogEntry &entry : group.orderedEntries()) {
        messages << QStringLiteral("[") + timeOfDay(entry.createdAt) + QStringLiteral("] ") + entry.event +
                        QStringLiteral(" (") + (entry.statusCode ? QString::number(*entry.statusCode) : unknown) +
                        QStringLiteral(") ") + entry.message;
    }
    const QString messageHeading = tr("Message");
    const QString snippetHeading = tr("Text snippet");
    QCoro::Task<void> shown = showLogDetailsDialog(
        this, group.isSpeechToText() ? tr("STT Log Details") : tr("TTS Log Details"), 640,
        [&](QWidget *content, QVBoxLayout *column) {
            for (const QString &line : lines) {
                column->addWidget(logDetailsLine(line, content));
            }
            column->addSpacing(12);
            QLabel *heading = logDetailsLine(messageHeading, content);
            QFont bold = heading->font();
            bold.setBold(true);
            heading->setFont(bold);
            column->addWidget(heading);
            for (const QString &message : messages) {
                column->addWidget(logDetailsLine(message, content, QStringLiteral("tts_log_message")));
                column->addSpacing(6);
            }
            if (group.textSnippet) {
                column->addSpacing(12);
                QLabel *snippetTitle = logDetailsLine(snippetHeading, content);
                snippetTitle->setFont(bold);
                column->addWidget(snippetTitle);
                column->addWidget(logDetailsLine(*group.textSnippet, content, QStringLiteral("tts_text_snippet")));
            }
        });
    co_await std::move(shown);
}

} // namespace corvida
