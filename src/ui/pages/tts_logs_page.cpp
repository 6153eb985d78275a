#include "ui/pages/tts_logs_page.h"

#include "services/speech/tts_log_repository.h"
#include "state/app_services.h"
#include "ui/pages/log_viewer_widgets.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/widgets/page_task.h"

#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvida {

namespace {

constexpr int kGroupRole = Qt::UserRole;

QString timeOfDay(const QDateTime &time)
{
    return time.toString(QStringLiteral("HH:mm:ss"));
}

} // namespace

TtsLogsPage::TtsLogsPage(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , m_repository(context.services()->ttsLogRepository)
    , m_bar(new AppBar())
    , m_refresh(LogViewerBody::refreshButton())
    , m_list(new QListWidget())
    , m_body(nullptr)
{
    setObjectName(QStringLiteral("TtsLogsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    connect(m_refresh, &QToolButton::clicked, this, [this] { startLoad(QStringLiteral("Refreshing the TTS logs")); });
    m_bar->setBackButtonVisible(true);
    m_bar->setActions(buildAppBarActionsWithClose(this, {m_refresh}));
    layout->addWidget(m_bar);

    m_list->setObjectName(QStringLiteral("tts_log_list"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setItemDelegate(new TwoLineRowDelegate(m_list));
    auto *margin = new QWidget();
    auto *inner = new QVBoxLayout(margin);
    inner->setContentsMargins(12, 12, 12, 12);
    inner->addWidget(m_list);
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        startPageTask(this, showDetails(std::size_t(item->data(kGroupRole).toULongLong())),
                      QStringLiteral("TTS log details"));
    });
    connect(m_list, &QListWidget::itemActivated, m_list, &QListWidget::itemClicked);
    m_body = new LogViewerBody(margin);
    layout->addWidget(m_body, 1);

    retranslate();
    QMetaObject::invokeMethod(
        this, [this] { startLoad(QStringLiteral("Loading the TTS logs")); }, Qt::QueuedConnection);
}

TtsLogsPage::~TtsLogsPage() = default;

void TtsLogsPage::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void TtsLogsPage::retranslate()
{
    m_bar->setTitle(tr("TTS Logs"));
    m_refresh->setToolTip(LogViewerBody::tr("Refresh"));
    render();
}

void TtsLogsPage::startLoad(const QString &what)
{
    startPageTask(this, load(), what);
}

QCoro::Task<void> TtsLogsPage::load()
{
    QPointer<TtsLogsPage> self(this);
    const quint64 generation = ++m_generation;
    m_loading = true;
    m_loadError.reset();
    render();

    const std::shared_ptr<TtsLogRepository> repository = m_repository;
    QList<TtsLogEntry> entries;
    std::optional<QString> failure;
    try {
        QCoro::Task<QList<TtsLogEntry>> reading = repository->loadEntries();
        entries = co_await std::move(reading);
    } catch (...) {
        failure = pageErrorText(std::current_exception());
    }
    if (!self || generation != m_generation) {
        co_return;
    }
    m_groups = failure ? std::vector<TtsLogGroup>() : groupTtsLogEntries(entries);
    m_loadError = failure;
    m_loading = false;
    render();
}

QString TtsLogsPage::statusLine(const std::optional<qint64> &code) const
{
    return tr("Status: ") + (code ? QString::number(*code) : tr("Unknown"));
}

void TtsLogsPage::render()
{
    if (m_loading) {
        m_body->showLoading();
        return;
    }
    if (m_loadError) {
        m_body->showFailure(*m_loadError);
        return;
    }
    if (m_groups.empty()) {
        m_body->showMessage(tr("No TTS logs yet."));
        return;
    }
    m_list->clear();
    for (std::size_t i = 0; i < m_groups.size(); ++i) {
        const TtsLogGroup &group = m_groups[i];
        auto *row = new QListWidgetItem(QStringLiteral("TTS ") + group.eventSummary() + QStringLiteral(" - ") +
                                        timeOfDay(group.createdAt));
        row->setData(TwoLineRowDelegate::kSubtitleRole, statusLine(group.statusCode()));
        row->setData(kGroupRole, QVariant::fromValue(quint64(i)));
        m_list->addItem(row);
    }
    m_body->showContent();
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
        this, tr("TTS Log Details"), 640, [&](QWidget *content, QVBoxLayout *column) {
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
