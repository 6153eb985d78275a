#pragma once

// The one look of the application: a light palette derived from teal and
// the UI font with its Chinese fallbacks. No dark theme.

#include <QColor>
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

// Tones widgets paint with beyond the palette.
namespace tone {
inline const QColor surface{0xF4, 0xFB, 0xFA};
inline const QColor surfaceContainerHighest{0xDD, 0xE4, 0xE3};
inline const QColor onSurfaceVariant{0x3F, 0x49, 0x48};
inline const QColor outline{0x6F, 0x79, 0x79};
inline const QColor error{0xBA, 0x1A, 0x1A};
inline const QColor errorContainer{0xFF, 0xDA, 0xD6};
inline const QColor onErrorContainer{0x41, 0x00, 0x02};
} // namespace tone

CorvidaTheme buildCorvidaTheme();
// Makes the theme the application's.
void applyCorvidaTheme(const CorvidaTheme &theme);

} // namespace corvida
