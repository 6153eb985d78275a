#pragma once

// The one look of the application: a light palette derived from teal and
// the UI font with its Chinese fallbacks. No dark theme. Every colour a page
// or widget draws with, style sheets included, comes from ThemeColors.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

class QApplication;

namespace corvida {

// The colours by role: the tones of a teal seed, then the fixed colours of
// states (lit, online, selected, progress).
struct ThemeColors {
    QColor primary{0x00, 0x6A, 0x6A};
    QColor onPrimary{Qt::white};
    QColor primaryContainer{0x9C, 0xF1, 0xF0};
    QColor onPrimaryContainer{0x00, 0x20, 0x20};
    QColor secondaryContainer{0xCC, 0xE8, 0xE7};
    QColor tertiaryContainer{0xD3, 0xE4, 0xFF};
    QColor onTertiaryContainer{0x00, 0x1C, 0x38};
    QColor surface{0xF4, 0xFB, 0xFA};
    QColor surfaceContainer{0xE3, 0xEA, 0xE9};
    QColor surfaceContainerHighest{0xDD, 0xE4, 0xE3};
    QColor onSurface{0x16, 0x1D, 0x1D};
    QColor outline{0x6F, 0x79, 0x79};
    QColor onSurfaceVariant{0x3F, 0x49, 0x48};
    // The snack bar's background; its action is in primaryContainer.
    QColor inverseSurface{0x32, 0x32, 0x32};
    QColor onInverseSurface{Qt::white};
    QColor error{0xBA, 0x1A, 0x1A};
    QColor errorContainer{0xFF, 0xDA, 0xD6};
    QColor onErrorContainer{0x41, 0x00, 0x02};
    // Dims what lies under a dialog (54 %) or the sync overlay (38 %).
    QColor dialogScrim{0, 0, 0, 138};
    QColor overlayScrim{0, 0, 0, 96};
    // Field and form error texts.
    QColor errorText{0xB3, 0x26, 0x1E};
    // The prompt editor's validation box.
    QColor validationContainer{0xFF, 0xEB, 0xEE};
    QColor onValidationContainer{0xC6, 0x28, 0x28};
    QColor validationOutline{0xE5, 0x39, 0x35};

    // Text and borders on the skill tree's coloured rows.
    QColor onStateFill{0x20, 0x20, 0x20};
    QColor stateOutline{0x75, 0x75, 0x75};
    QColor selected{0xFF, 0x98, 0x00};
    QColor lit{0x4C, 0xAF, 0x50};
    QColor unlit{0x9E, 0x9E, 0x9E};
    QColor online{0x2E, 0x7D, 0x32};
    QColor offline{0x9E, 0x9E, 0x9E};
    // Progress: a lit node, and the blend from none to full.
    QColor progressLit{0x81, 0xC7, 0x84};
    QColor progressEmpty{0xE0, 0xE0, 0xE0};
    QColor progressFull{0xFF, 0xB7, 0x4D};
};

const ThemeColors &themeColors();
// A colour as a style sheet writes it ("#rrggbb").
QString styleColor(const QColor &color);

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
