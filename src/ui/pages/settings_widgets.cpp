/*
 * Supplies the widgets and the grid that the settings tabs are assembled from. The label and
 * divider functions return widgets without a parent, so the caller must put them in a layout or
 * give them one. SettingsRows numbers its own rows, stacking them in the order of the addRow
 * calls.
 */
#include "ui/pages/settings_widgets.h"

#include "ui/shell/theme.h"
#include "ui/widgets/page_layout.h"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QScrollArea>

namespace corvida {

namespace {

constexpr int kContentMaxWidth = 920;

} // namespace

QLabel *settingsHeading(const QString &objectName)
{
    auto *label = new QLabel();
    label->setObjectName(objectName);
    // Keeps QLabel from detecting markup, so tags in a text appear literally.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setBold(true);
    // Scales the label's own font: 10 pt becomes 11.5 pt.
    font.setPointSizeF(font.pointSizeF() * 1.15);
    label->setFont(font);
    return label;
}

QFrame *settingsDivider()
{
    auto *line = new QFrame();
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel *settingsReadOnlyText(const QString &objectName)
{
    auto *label = new QLabel();
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QScrollArea *settingsScrollArea(QWidget *content)
{
    // Long fields are easier to read at a bounded width.
    content->setMaximumWidth(kContentMaxWidth);
    QScrollArea *scroll = verticalScrollArea(content);
    scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return scroll;
}

void setErrorColour(QLabel *label, bool error)
{
    // Starting from the label's palette changes only the text role. The colour is fixed at the
    // time of the call, so a theme change needs another call.
    QPalette palette = label->palette();
    // A default palette is the application's.
    palette.setColor(QPalette::WindowText, error ? themeColors().errorText : QPalette().color(QPalette::WindowText));
    label->setPalette(palette);
}

void setTextKeepingCursor(QLineEdit *field, const QString &text)
{
    // Skipping an equal text also avoids a needless textChanged signal.
    if (field->text() != text) {
        field->setText(text);
    }
}

SettingsRows::SettingsRows()
{
    setVerticalSpacing(10);
    setHorizontalSpacing(16);
    // The field column takes the spare width, and captions keep their natural one.
    setColumnStretch(1, 1);
}

void SettingsRows::addRow(QWidget *wide)
{
    // Spans one row and both columns: with m_count at 2 the item lands in row 2 and the next row
    // is 3.
    addWidget(wide, m_count++, 0, 1, 2);
}

void SettingsRows::addRow(QLayout *wide)
{
    addLayout(wide, m_count++, 0, 1, 2);
}

void SettingsRows::addRow(QWidget *caption, QWidget *field)
{
    addWidget(caption, m_count, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // Only this second call advances m_count, so caption and field share a row.
    addWidget(field, m_count++, 1);
}

void SettingsRows::addRow(QWidget *caption, QLayout *field)
{
    addWidget(caption, m_count, 0, Qt::AlignLeft | Qt::AlignVCenter);
    addLayout(field, m_count++, 1);
}

} // namespace corvida
