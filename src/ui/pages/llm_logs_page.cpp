#include "ui/pages/llm_logs_page.h"

#include "security/log_crypto_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "ui/pages/log_viewer_widgets.h"
#include "ui/shell/app_context.h"
#include "ui/widgets/page_task.h"

#include <QHeaderView>
#include <QLabel>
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
    : LogViewerPage(context, QStringLiteral("LlmLogsPage"), new QTreeWidget(), parent)
    , m_loader(loaderOf(context))
    , m_auth(context.auth)
    , m_tree(findChild<QTreeWidget *>())
{
    m_tree->setObjectName(QStringLiteral("llm_log_tree"));
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setFrameShape(QFrame::NoFrame);
    m_tree->setItemDelegate(new TwoLineRowDelegate(m_tree));
    m_tree->setExpandsOnDoubleClick(false);
    m_tree->setAnimated(false);
    m_tree->setIndentation(24);
    // Sections open and close with one click, like the rows open their details.
    onRowChosen(m_tree, [this](const QModelIndex &index) { openRow(m_tree->itemFromIndex(index)); });
    render();
}

LlmLogsPage::~LlmLogsPage() = default;

QString LlmLogsPage::title() const
{
    return tr("LLM Logs");
}

QString LlmLogsPage::emptyText() const
{
    return tr("No LLM logs yet.");
}

QCoro::Task<std::function<void()>> LlmLogsPage::read()
{
    std::optional<LlmLogViewer> viewer;
    if (m_auth && m_auth->currentUser()) {
        const User &user = *m_auth->currentUser();
        viewer = LlmLogViewer{.userId = user.id, .role = user.role};
    }
    QCoro::Task<std::vector<LlmLogViewEntry>> reading = m_loader.loadEntries(viewer);
    std::vector<LlmLogViewEntry> entries = co_await std::move(reading);
    co_return [this, entries = std::move(entries)]() mutable { m_entries = std::move(entries); };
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

bool LlmLogsPage::showContent()
{
    if (m_entries.empty()) {
        return false;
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
    return true;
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
