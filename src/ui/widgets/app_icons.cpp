#include "ui/widgets/app_icons.h"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <memory>

namespace corvida {

namespace {

// Material's opacity for the content of a disabled control.
constexpr qreal kDisabledOpacity = 0.38;

// Draws the SVG's shape at the size asked for and fills it with one colour,
// so the icon stays crisp at any size and device pixel ratio.
class TintedSvgEngine final : public QIconEngine {
public:
    TintedSvgEngine(QString path, QColor colour)
        : m_path(std::move(path))
        , m_colour(std::move(colour))
        , m_renderer(std::make_shared<QSvgRenderer>(m_path))
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        QPixmap pixmap = render((QSizeF(rect.size()) * ratio).toSize(), mode == QIcon::Disabled);
        pixmap.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, pixmap);
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }

    // QIcon asks for the size in device pixels on a high-density screen and
    // sets the ratio on what it gets, so `size` is drawn as it is.
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        return render(size, mode == QIcon::Disabled);
    }

    QIconEngine *clone() const override { return new TintedSvgEngine(*this); }
    bool isNull() override { return !m_renderer->isValid(); }

private:
    QPixmap render(const QSize &pixels, bool disabled) const
    {
        if (pixels.isEmpty() || !m_renderer->isValid()) {
            return {};
        }
        const QString key = QStringLiteral("corvida-icon:%1:%2:%3x%4:%5")
                                .arg(m_path, m_colour.name(QColor::HexArgb))
                                .arg(pixels.width())
                                .arg(pixels.height())
                                .arg(disabled);
        QPixmap pixmap;
        if (QPixmapCache::find(key, &pixmap)) {
            return pixmap;
        }
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const int side = std::min(pixels.width(), pixels.height());
        m_renderer->render(&painter, QRectF((pixels.width() - side) / 2.0, (pixels.height() - side) / 2.0, side, side));
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        QColor ink = m_colour;
        if (disabled) {
            ink.setAlphaF(ink.alphaF() * kDisabledOpacity);
        }
        painter.fillRect(image.rect(), ink);
        painter.end();
        pixmap = QPixmap::fromImage(std::move(image));
        QPixmapCache::insert(key, pixmap);
        return pixmap;
    }

    QString m_path;
    QColor m_colour;
    std::shared_ptr<QSvgRenderer> m_renderer;
};

} // namespace

QString appIconPath(AppIcon icon)
{
    switch (icon) {
#define CORVIDA_APP_ICON_PATH(name, file)                                                                              \
    case AppIcon::name:                                                                                                \
        return QStringLiteral(":/icons/" file ".svg");
        CORVIDA_APP_ICONS(CORVIDA_APP_ICON_PATH)
#undef CORVIDA_APP_ICON_PATH
    }
    return {};
}

QIcon appIcon(AppIcon icon, const QColor &colour)
{
    return QIcon(new TintedSvgEngine(appIconPath(icon), colour));
}

} // namespace corvida
