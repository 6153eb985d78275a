/*
 * Builds the session screen's buttons with their style sheets and runs its two text dialogs. The
 * builders return widgets without a parent, so the caller has to put them into a layout or give
 * them one. The highlight is a dynamic property that the style sheet selects on: it is set when
 * the button is made and switched later by the function that also re-polishes. Both dialogs are
 * coroutines awaiting the same text field dialog, and they differ in how they treat blank text.
 */
#include "ui/pages/chat_control_buttons.h"

#include "ui/shell/theme.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/app_icons.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

namespace corvida {

namespace {

// The style sheet in chatActionButton spells this name out again; if the two differ, the highlight
// does not show.
const char *const kHighlighted = "highlighted";

// The dialogs speak in the page's words.
QString pageTr(const char *text)
{
    // The context is the page's qualified class name, the one its own tr() uses, so both draw on
    // the same translations.
    return QCoreApplication::translate("corvida::ChatSessionPage", text);
}

} // namespace

QPushButton *chatActionButton(const QString &objectName)
{
    auto *button = new QPushButton();
    button->setObjectName(objectName);
    button->setProperty(kHighlighted, false);
    const ThemeColors &colors = themeColors();
    button->setStyleSheet(QStringLiteral("QPushButton[highlighted=\"true\"] { background: %1; color: %2; "
                                         "border: 1px solid %3; border-radius: 6px; padding: 4px 12px; }")
                              .arg(styleColor(colors.tertiaryContainer), styleColor(colors.onTertiaryContainer),
                                   styleColor(colors.outline)));
    return button;
}

QPushButton *chatHelpBiasChip(const QString &objectName)
{
    auto *chip = new QPushButton();
    chip->setObjectName(objectName);
    chip->setCheckable(true);
    chip->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 8px; padding: 4px 12px; }"
                                       "QPushButton:checked { background: %2; }")
                            .arg(styleColor(themeColors().outline), styleColor(themeColors().secondaryContainer)));
    return chip;
}

void setChatButtonHighlighted(QPushButton *button, bool highlighted)
{
    // updateControls calls this on each refresh, so an unchanged button is spared the
    // re-polishing.
    if (button->property(kHighlighted).toBool() == highlighted) {
        return;
    }
    button->setProperty(kHighlighted, highlighted);
    // Qt does not re-evaluate property selectors when a dynamic property changes; without this
    // pair the button would keep its old look.
    button->style()->unpolish(button);
    button->style()->polish(button);
}

QToolButton *chatRenameButton()
{
    auto *button = new QToolButton();
    button->setObjectName(QStringLiteral("chat_rename_button"));
    button->setAutoRaise(true);
    button->setIcon(appIcon(AppIcon::Edit, themeColors().onSurface));
    return button;
}

QCoro::Task<std::optional<QString>> askEditedMessage(QWidget *page, QString text)
{
    QCoro::Task<std::optional<QString>> asking =
        textFieldDialog(page, {.name = "edit_message_dialog"_dialog, .title = pageTr("Edit"), .label = pageTr("Your message"), .text = text,
                               .confirmText = pageTr("Send"), .lines = 6});
    const std::optional<QString> edited = co_await std::move(asking);
    // A cancelled dialog becomes an empty string here, so one check covers it and a text of
    // nothing but spaces.
    const QString trimmed = edited.value_or(QString()).trimmed();
    co_return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

QCoro::Task<std::optional<QString>> askSessionName(QWidget *page, QString current)
{
    QCoro::Task<std::optional<QString>> asking = textFieldDialog(
        page, {.name = "rename_session_dialog"_dialog, .title = pageTr("Rename session"), .label = pageTr("Session name"), .text = current,
               .confirmText = pageTr("Save")});
    // Passed on untrimmed: a blank name is an answer, which takes the title away, while none
    // leaves the session's name alone.
    co_return co_await std::move(asking);
}

} // namespace corvida
