#include "ui/shell/theme.h"

#include <QApplication>

namespace corvida {

const ThemeColors &themeColors()
{
    static const ThemeColors colors;
    return colors;
}

QString styleColor(const QColor &color)
{
    return color.name(QColor::HexRgb);
}

CorvidaTheme buildCorvidaTheme()
{
    CorvidaTheme theme;
    const ThemeColors &c = themeColors();
    const QColor &primary = c.primary;
    const QColor &onPrimary = c.onPrimary;
    const QColor &surface = c.surface;
    const QColor &surfaceContainer = c.surfaceContainer;
    const QColor &onSurface = c.onSurface;
    const QColor &outline = c.outline;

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
