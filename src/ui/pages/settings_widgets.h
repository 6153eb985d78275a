#pragma once

// Small building blocks the settings page's tabs share.

#include <QGridLayout>
#include <QString>

class QFrame;
class QLabel;
class QLineEdit;
class QScrollArea;
class QWidget;

namespace corvida {

// A bold section heading.
QLabel *settingsHeading(const QString &objectName);
// A thin horizontal line between sections.
QFrame *settingsDivider();
// Plain text the user can select and copy but not edit.
QLabel *settingsReadOnlyText(const QString &objectName);
// A vertically scrolling frame around a tab's content.
QScrollArea *settingsScrollArea(QWidget *content);
// Red text for an error, the palette's text colour otherwise.
void setErrorColour(QLabel *label, bool error);
// Replaces the field's text only when it differs, so the cursor of a field
// being typed in stays where it is.
void setTextKeepingCursor(QLineEdit *field, const QString &text);

// The rows of a settings form: a caption beside its field, or one item
// across both columns. A grid, not a form layout, so that rows whose height
// depends on their width (wrapped texts, whole sections) get the height
// they need in a narrow window.
class SettingsRows : public QGridLayout {
public:
    SettingsRows();

    void addRow(QWidget *wide);
    void addRow(QLayout *wide);
    void addRow(QWidget *caption, QWidget *field);
    void addRow(QWidget *caption, QLayout *field);

private:
    int m_count = 0;
};

} // namespace corvida
