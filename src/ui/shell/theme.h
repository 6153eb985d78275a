#pragma once

// The one look of the application: a light palette derived from teal and
// the UI font with its Chinese fallbacks. No dark theme.

#include <QFont>
#include <QPalette>
#include <QStringList>

class QApplication;

namespace corvida {

struct CorvidaTheme {
    QPalette palette;
    QStringList fontFamilies;
    QFont font;
    // The medium title style (start-up card, dialogs).
    QFont titleMedium;
};

CorvidaTheme buildCorvidaTheme();
// Makes the theme the application's.
void applyCorvidaTheme(const CorvidaTheme &theme);

} // namespace corvida
