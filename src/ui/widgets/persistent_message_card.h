#pragma once

// The one message a page keeps on show for sync and server results: a card
// with an icon, the text (plain, selectable) and a "Clear" button. The
// colours tell the kinds apart: an error takes the error-container colour,
// information the secondary (or, where the page asks, primary) container
// colour, and the icons and text are drawn in the matching ink. The icon is
// the information icon for both kinds; with the error-outline look it is
// the error outline for both kinds, and a "Copy" button puts the text on
// the clipboard ("Copied to clipboard.").
//
// The card holds the message: hidden while there is none.

#include "ui/widgets/app_icons.h"

#include <QFrame>

#include <optional>

class QLabel;
class QToolButton;

namespace corvida {

class PersistentMessageCard : public QFrame {
    Q_OBJECT

public:
    enum class Look { InfoIcon, ErrorOutlineWithCopy };
    enum class InfoColour { SecondaryContainer, PrimaryContainer };

    explicit PersistentMessageCard(Look look = Look::InfoIcon, InfoColour infoColour = InfoColour::SecondaryContainer,
                                   QWidget *parent = nullptr);

    // Replaces any message.
    void setMessage(const QString &text, bool isError = true);
    // Removes the message only when it is an error.
    void clearError();
    void clear();

    std::optional<QString> message() const { return m_message; }
    bool isError() const { return m_isError; }
    AppIcon leadingIcon() const { return m_leadingIcon; }

signals:
    void messageChanged();

protected:
    bool event(QEvent *event) override;

private:
    void refresh();
    void retranslate();

    Look m_look;
    InfoColour m_infoColour;
    AppIcon m_leadingIcon;
    std::optional<QString> m_message;
    bool m_isError = false;
    QLabel *m_icon;
    QLabel *m_text;
    QToolButton *m_copy = nullptr;
    QToolButton *m_clear;
};

} // namespace corvida
