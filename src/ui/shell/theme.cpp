#include "ui/shell/theme.h"

#include <QApplication>

namespace corvida {

CorvidaTheme buildCorvidaTheme()
{
    CorvidaTheme theme;
    // Tones of a teal seed: primary, its container, and neutral surfaces.
    const QColor primary(0x00, 0x6A, 0x6A);
    const QColor onPrimary(Qt::white);
    const QColor surface(0xF4, 0xFB, 0xFA);
    const QColor surfaceContainer(0xE3, 0xEA, 0xE9);
    const QColor onSurface(0x16, 0x1D, 0x1D);
    const QColor outline(0x6F, 0x79, 0x79);

    QPalette &p = theme.palette;
    p.setColor(QPalette::Window, surface);
    p.setColor(QPalette::WindowText, onSurface);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, surfaceContainer);
    p.setColor(QPalette::Text, onSurface);
    p.setColor(QPalette::Button, surfaceContainer);
    p.setColor(QPalette::ButtonText, onSurface);
    p.setColor(QPalette::Highlight, primary);
    p.setColor(QPalette::HighlightedText, onPrimary);
    p.setColor(QPalette::Link, primary);
    p.setColor(QPalette::ToolTipBase, onSurface);
    p.setColor(QPalette::ToolTipText, surface);
    p.setColor(QPalette::PlaceholderText, outline);
    p.setColor(QPalette::Disabled, QPalette::Text, outline);
    p.setColor(QPalette::Disabled, QPalette::WindowText, outline);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, outline);

    theme.fontFamilies = {QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei"),
                          QStringLiteral("Noto Sans CJK SC"),   QStringLiteral("Source Han Sans SC"),
                          QStringLiteral("PingFang SC"),        QStringLiteral("SimHei"),
                          QStringLiteral("WenQuanYi Micro Hei")};
    theme.font.setFamilies(theme.fontFamilies);
    theme.font.setPointSize(10);
    theme.titleMedium = theme.font;
    theme.titleMedium.setPointSize(13);
    theme.titleMedium.setWeight(QFont::Medium);
    return theme;
}

void applyCorvidaTheme(const CorvidaTheme &theme)
{
    QApplication::setPalette(theme.palette);
    QApplication::setFont(theme.font);
}

} // namespace corvida
