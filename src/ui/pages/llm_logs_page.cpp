#include "ui/pages/llm_logs_page.h"

#include "security/log_crypto_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "ui/pages/log_viewer_widgets.h"
#include "ui/shell/app_bar.h"
#include "ui/shell/app_context.h"
#include "ui/widgets/page_task.h"

#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace corvida {

namespace {

constexpr int kEntryRole = Qt::UserRole;

LlmLogViewLoader loaderOf(AppContext &context)
{
    const std::shared_ptr<AppServices> &services = context.services();
    return LlmLogViewLoader(services->database, services->llmLogRepository, LogCryptoService::instance());
}

QString partyText(const LlmLogParty &party, const QString &missing)
{
    switch (party.kind) {
    case LlmLogParty::Kind::Named:
        return party.name;
    case LlmLogParty::Kind::Numbered:
        return QStringLiteral("#") + QString::number(party.id);
    case LlmLogParty::Kind::Missing:
        break;
    }
    return missing;
}

QTreeWidgetItem *sectionItem(QTreeWidgetItem *parent, QTreeWidget *tree, const QString &text)
{
    auto *item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
    item->setText(0, text);
    QFont font = item->font(0);
    font.setBold(true);
    item->setFont(0, font);
    return item;
}

} // namespace

LlmLogsPage::LlmLogsPage(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , m_loader(loaderOf(context))
    , m_auth(context.auth)
    , m_bar(new AppBar())
    , m_refresh(LogViewerBody::refreshButton())
    , m_tree(new QTreeWidget())
    , m_body(new LogViewerBody(m_tree))
{
    setObjectName(QStringLiteral("LlmLogsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    connect(m_refresh, &QToolButton::clicked, this, [this] { startLoad(QStringLiteral("Refreshing the LLM logs")); });
    m_bar->setBackButtonVisible(true);
    m_bar->setActions(buildAppBarActionsWithClose(this, {m_refresh}));
    layout->addWidget(m_bar);

    m_tree->setObjectName(QStringLiteral("llm_log_tree"));
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setFrameShape(QFrame::NoFrame);
    m_tree->setItemDelegate(new TwoLineRowDelegate(m_tree));
    m_tree->setExpandsOnDoubleClick(false);
    m_tree->setAnimated(false);
    m_tree->setIndentation(24);
    // Sections open and close with one click, like the rows open their details.
    connect(m_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) { openRow(item); });
    connect(m_tree, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem *item) { openRow(item); });
    layout->addWidget(m_body, 1);

    retranslate();
    render();
    // After the first frame, so the page shows its progress while it reads.
    QMetaObject::invokeMethod(
        this, [this] { startLoad(QStringLiteral("Loading the LLM logs")); }, Qt::QueuedConnection);
}

LlmLogsPage::~LlmLogsPage() = default;

void LlmLogsPage::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void LlmLogsPage::retranslate()
{
    m_bar->setTitle(tr("LLM Logs"));
    m_refresh->setToolTip(LogViewerBody::tr("Refresh"));
    render();
}

void LlmLogsPage::startLoad(const QString &what)
{
    startPageTask(this, load(), what);
}

QCoro::Task<void> LlmLogsPage::load()
{
    QPointer<LlmLogsPage> self(this);
    const quint64 generation = ++m_generation;
    m_loading = true;
    m_loadError.reset();
    render();

    std::optional<LlmLogViewer> viewer;
    if (m_auth && m_auth->currentUser()) {
        const User &user = *m_auth->currentUser();
        viewer = LlmLogViewer{.userId = user.id, .role = user.role};
    }
    std::vector<LlmLogViewEntry> entries;
    std::optional<QString> failure;
    try {
        QCoro::Task<std::vector<LlmLogViewEntry>> reading = m_loader.loadEntries(viewer);
        entries = co_await std::move(reading);
    } catch (...) {
        failure = pageErrorText(std::current_exception());
    }
    // A later load has the page now: this one's result goes.
    if (!self || generation != m_generation) {
        co_return;
    }
    if (failure) {
        qCWarning(lcPages).noquote() << "Loading the LLM logs failed:" << *failure;
    }
    m_entries = failure ? std::vector<LlmLogViewEntry>() : std::move(entries);
    m_loadError = failure;
    m_loading = false;
    render();
}

QString LlmLogsPage::teacherLabel(const LlmLogParty &teacher) const
{
    return tr("Teacher: ") + partyText(teacher, tr("Unknown"));
}

QString LlmLogsPage::studentLabel(const LlmLogParty &student) const
{
    return tr("Student: ") + partyText(student, tr("None"));
}

QString LlmLogsPage::statusLabel(const LlmLogViewEntry &entry) const
{
    if (const QString status = entry.status().value_or(QString()).trimmed(); !status.isEmpty()) {
        return status;
    }
    return entry.parseValid() == false ? tr("ERROR") : tr("UNKNOWN");
}

void LlmLogsPage::render()
{
    if (m_loading) {
        m_body->showLoading();
        return;
    }
    if (m_loadError) {
        m_body->showFailure(*m_loadError);
        return;
    }
    if (m_entries.empty()) {
        m_body->showMessage(tr("No LLM logs yet."));
        return;
    }
    // Every section starts collapsed.
    m_tree->setUpdatesEnabled(false);
    m_tree->clear();
    for (const LlmLogTeacherSection &teacher : groupLlmLogViewEntries(m_entries)) {
        QTreeWidgetItem *teacherItem = sectionItem(nullptr, m_tree, teacherLabel(teacher.teacher));
        for (const LlmLogStudentSection &student : teacher.students) {
            QTreeWidgetItem *studentItem = sectionItem(teacherItem, m_tree, studentLabel(student.student));
            for (const LlmLogDateSection &date : student.dates) {
                QTreeWidgetItem *dateItem =
                    sectionItem(studentItem, m_tree, date.date.toString(QStringLiteral("yyyy-MM-dd")));
                for (const std::size_t index : date.entries) {
                    const LlmLogViewEntry &entry = m_entries[index];
                    auto *row = new QTreeWidgetItem(dateItem);
                    row->setText(0, entry.createdAt().toLocalTime().toString(QStringLiteral("HH:mm:ss")) +
                                        QStringLiteral(" • ") + entry.promptName());
                    row->setData(0, TwoLineRowDelegate::kSubtitleRole,
                                 entry.model() + QStringLiteral(" - ") + entry.modeSummary() + QStringLiteral(" - ") +
                                     statusLabel(entry));
                    row->setData(0, kEntryRole, QVariant::fromValue(quint64(index)));
                }
            }
        }
    }
    m_tree->setUpdatesEnabled(true);
    m_body->showContent();
}

void LlmLogsPage::openRow(QTreeWidgetItem *item)
{
    if (!item) {
        return;
    }
    const QVariant index = item->data(0, kEntryRole);
    if (!index.isValid()) {
        item->setExpanded(!item->isExpanded());
        return;
    }
    startPageTask(this, showDetails(std::size_t(index.toULongLong())), QStringLiteral("LLM call details"));
}

QCoro::Task<void> LlmLogsPage::showDetails(std::size_t index)
{
    if (index >= m_entries.size()) {
        co_return;
    }
    // A copy: a refresh while the dialog is open replaces the list.
    const LlmLogViewEntry entry = m_entries[index];
    QStringList lines;
    lines << tr("Time: ") + entry.createdAt().toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
          << tr("Prompt: ") + entry.promptName() << tr("Mode: ") + entry.modeSummary()
          << tr("Model: ") + entry.model() << tr("Base URL: ") + entry.baseUrl();
    if (const QString hash = entry.callHash(); !hash.isEmpty()) {
        lines << tr("Call hash: ") + hash;
    }
    lines << teacherLabel(llmLogTeacherParty(entry)) << studentLabel(llmLogStudentParty(entry));
    if (const std::optional<QString> kp = entry.kpKey()) {
        lines << tr("KP: ") + *kp;
    }
    if (const std::optional<QString> action = entry.action()) {
        lines << tr("Action: ") + *action;
    }
    const QString exchange = llmLogExchangeText(entry);
    QCoro::Task<void> shown =
        showLogDetailsDialog(this, tr("LLM Call Details"), 720, [&lines, &exchange](QWidget *content, QVBoxLayout *column) {
            for (const QString &line : lines) {
                column->addWidget(logDetailsLine(line, content));
            }
            column->addSpacing(12);
            QLabel *text = logDetailsLine(exchange, content, QStringLiteral("llm_exchange_text"));
            QFont mono = text->font();
            mono.setFamily(QStringLiteral("monospace"));
            mono.setStyleHint(QFont::Monospace);
            text->setFont(mono);
            column->addWidget(text);
        });
    co_await std::move(shown);
}

} // namespace corvida
