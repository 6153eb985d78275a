#include "ui/pages/error_book_strip.h"

#include "db/app_database.h"
#include "db/query_stream.h"
#include "services/tutoring/tutor_message_json.h"
#include "ui/shell/theme.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_task.h"

#include <QEvent>
#include <QLabel>

#include <algorithm>

namespace corvida {

namespace {

QString textMember(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? json::toQString(*found).trimmed() : QString();
}

} // namespace

std::vector<ErrorBookPreviewItem> buildErrorBookPreview(const std::vector<ChatMessage> &messages)
{
    std::vector<ErrorBookPreviewItem> items;
    for (const ChatMessage &message : messages) {
        if (message.role != u"assistant" || message.action.value_or(QString()) != u"review") {
            continue;
        }
        const std::optional<Json> reply = extractMessageJson(message);
        if (!reply) {
            continue;
        }
        const auto update = reply->find("error_book_update");
        if (update == reply->end() || !update->is_object()) {
            continue;
        }
        const QString tag = textMember(*update, "mistake_tag");
        if (tag.isEmpty()) {
            continue;
        }
        const QString note = textMember(*update, "mistake_note");
        auto item = std::find_if(items.begin(), items.end(),
                                 [&tag](const ErrorBookPreviewItem &seen) { return seen.mistakeTag == tag; });
        if (item == items.end()) {
            items.push_back({tag, 1, note.isEmpty() ? QStringLiteral("No note.") : note});
        } else {
            ++item->count;
            if (!note.isEmpty()) {
                item->mistakeNote = note;
            }
        }
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const ErrorBookPreviewItem &a, const ErrorBookPreviewItem &b) { return a.count > b.count; });
    return items;
}

ErrorBookStrip::ErrorBookStrip(AppDatabase &database, qint64 sessionId, QWidget *parent)
    : QFrame(parent), m_chips(new FlowLayout(this))
{
    setObjectName(QStringLiteral("error_book_strip"));
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, themeColors().surfaceContainerHighest);
    setPalette(colours);
    setStyleSheet(QStringLiteral("#error_book_strip { background: %1; border-radius: 10px; }")
                      .arg(styleColor(themeColors().surfaceContainerHighest)));
    // Long tags move onto further lines in a narrow window.
    m_chips->setContentsMargins(12, 6, 12, 6);
    m_heading = new QLabel(tr("Error Book Focus:"));
    QFont bold = m_heading->font();
    bold.setBold(true);
    m_heading->setFont(bold);
    m_chips->addWidget(m_heading);
    hide();

    m_messages = database.watchMessagesForSession(sessionId);
    m_messages->listen(
        this, [this](const std::vector<ChatMessage> &messages) { showItems(buildErrorBookPreview(messages)); },
        [](const std::exception_ptr &error) {
            // The strip keeps what it showed until the messages read again.
            logSilencedPageFailure(QStringLiteral("Watching the error book"), error);
        });
}

ErrorBookStrip::~ErrorBookStrip() = default;

void ErrorBookStrip::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        m_heading->setText(tr("Error Book Focus:"));
    }
    QFrame::changeEvent(event);
}

QStringList ErrorBookStrip::chipTexts() const
{
    QStringList texts;
    for (const QLabel *chip : m_chipLabels) {
        texts << chip->text();
    }
    return texts;
}

void ErrorBookStrip::showItems(const std::vector<ErrorBookPreviewItem> &items)
{
    for (QLabel *chip : m_chipLabels) {
        delete chip;
    }
    m_chipLabels.clear();
    const std::size_t shown = std::min<std::size_t>(items.size(), kShownItems);
    for (std::size_t i = 0; i < shown; ++i) {
        auto *chip = new QLabel(QStringLiteral("%1 x%2").arg(items[i].mistakeTag).arg(items[i].count));
        chip->setObjectName(QStringLiteral("error_book_chip"));
        chip->setTextFormat(Qt::PlainText);
        // Notes come from the tutor's reply: always shown as text.
        chip->setToolTip(QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(items[i].mistakeNote.toHtmlEscaped()));
        chip->setStyleSheet(QStringLiteral("#error_book_chip { border: 1px solid %1; border-radius: 8px; "
                                           "padding: 2px 8px; background: %2; }")
                                .arg(styleColor(themeColors().outline), styleColor(themeColors().surface)));
        m_chips->addWidget(chip);
        m_chipLabels.push_back(chip);
    }
    setVisible(shown > 0);
}

} // namespace corvida
