/*
 * Checks icons by their pixels: each is rendered and scanned for opacity and colour, and the
 * message card's icons are compared with ones rendered separately in the expected ink. The icon
 * list comes from the same macro that names the icons, so an added icon is covered without a
 * change here.
 */
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/persistent_message_card.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QToolButton>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace corvida {
namespace {

// The most opaque alpha of the image, and whether every pixel that is
// mostly opaque has the colour's RGB (the edges blend into transparency).
std::pair<int, bool> inkOf(const QImage &image, const QColor &colour)
{
    // This format keeps RGB separate from alpha, so a half-transparent pixel can still be compared
    // with the full colour.
    const QImage plain = image.convertToFormat(QImage::Format_ARGB32);
    int maxAlpha = 0;
    bool onlyColour = true;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            const QColor pixel = plain.pixelColor(x, y);
            maxAlpha = std::max(maxAlpha, pixel.alpha());
            // Each channel may be off by 2, which leaves room for rounding in the rendering.
            if (pixel.alpha() >= 128 && (std::abs(pixel.red() - colour.red()) > 2 ||
                                         std::abs(pixel.green() - colour.green()) > 2 ||
                                         std::abs(pixel.blue() - colour.blue()) > 2)) {
                onlyColour = false;
            }
        }
    }
    // A fully transparent image gives {0, true}, so the colour result means something only
    // together with the alpha.
    return {maxAlpha, onlyColour};
}

TEST(AppIconsTest, EveryIconIsBundledAndDrawnCrispInTheCallersColour)
{
    const std::vector<std::pair<AppIcon, const char *>> icons{
#define CORVIDA_APP_ICON_ROW(name, file) {AppIcon::name, #name},
        CORVIDA_APP_ICONS(CORVIDA_APP_ICON_ROW)
#undef CORVIDA_APP_ICON_ROW
    };
    const QColor colour = themeColors().primary;
    for (const auto &[icon, name] : icons) {
        const QIcon drawn = appIcon(icon, colour);
        ASSERT_FALSE(drawn.isNull()) << name << " " << appIconPath(icon).toStdString();

        // A 24 px icon on a screen of ratio 2 is drawn from the SVG at 48 px.
        const QPixmap sharp = drawn.pixmap(QSize(24, 24), 2.0);
        EXPECT_EQ(sharp.size(), QSize(48, 48)) << name;
        EXPECT_EQ(sharp.devicePixelRatio(), 2.0) << name;
        const auto [alpha, onlyColour] = inkOf(sharp.toImage(), colour);
        EXPECT_EQ(alpha, 255) << name << " draws nothing";
        EXPECT_TRUE(onlyColour) << name << " is not in the colour asked for";

        const auto [disabledAlpha, disabledColour] = inkOf(drawn.pixmap(QSize(24, 24), 1.0, QIcon::Disabled).toImage(), colour);
        // The colour is not checked here: with every alpha below 128, inkOf has no pixel to
        // compare.
        EXPECT_GT(disabledAlpha, 0) << name;
        EXPECT_LT(disabledAlpha, 128) << name << " is not faded when disabled";
    }
    // A value outside the enumeration must give a null icon.
    EXPECT_TRUE(appIcon(static_cast<AppIcon>(-1), colour).isNull());

    QFile licence(QStringLiteral(":/icons/LICENSE"));
    ASSERT_TRUE(licence.open(QIODevice::ReadOnly));
    EXPECT_TRUE(licence.readAll().contains("Apache License"));
}

TEST(AppIconsTest, TheMessageCardShowsItsLooksIconInTheInkOfItsKind)
{
    using Look = PersistentMessageCard::Look;
    const ThemeColors &colors = themeColors();
    // The look decides the icon and isError decides the ink, so all four combinations are listed.
    const struct {
        Look look;
        bool isError;
        AppIcon icon;
        QColor ink;
    } cases[] = {
        {Look::InfoIcon, false, AppIcon::Info, colors.onPrimaryContainer},
        {Look::InfoIcon, true, AppIcon::Info, colors.onErrorContainer},
        {Look::ErrorOutlineWithCopy, false, AppIcon::ErrorOutline, colors.onPrimaryContainer},
        {Look::ErrorOutlineWithCopy, true, AppIcon::ErrorOutline, colors.onErrorContainer},
    };
    for (const auto &c : cases) {
        PersistentMessageCard card(c.look);
        card.setMessage(QStringLiteral("Done."), c.isError);
        EXPECT_EQ(card.leadingIcon(), c.icon);
        const auto *shown = card.findChild<QLabel *>(QStringLiteral("persistent_message_icon"));
        ASSERT_NE(shown, nullptr);
        // The expected icons are rendered at the card's own ratio; at another one the images would
        // differ in size and never match.
        const qreal ratio = card.devicePixelRatioF();
        EXPECT_EQ(shown->pixmap().toImage(), appIcon(c.icon, c.ink).pixmap(QSize(22, 22), ratio).toImage())
            << "error " << c.isError;

        const auto *copy = card.findChild<QToolButton *>(QStringLiteral("persistent_message_copy"));
        // The copy button must exist for the one look and be absent for the other, and it takes
        // the same ink as the leading icon.
        ASSERT_EQ(copy != nullptr, c.look == Look::ErrorOutlineWithCopy);
        if (copy) {
            EXPECT_EQ(copy->icon().pixmap(QSize(20, 20), ratio).toImage(),
                      appIcon(AppIcon::ContentCopy, c.ink).pixmap(QSize(20, 20), ratio).toImage());
        }
    }
}

} // namespace
} // namespace corvida
