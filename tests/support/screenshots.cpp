/*
 * Checks rendered screens for layout faults and checks that the set of screens covers the app.
 * Screenshots are gathered in one registry, and screenFaults inspects a widget tree with its image
 * for blankness, clipped text and controls cut off at the side. For coverage, sourceInventory
 * scans the source text for page classes and dialog names, noteShown records what a navigator
 * actually displays, and coverageFaults compares the two inventories. Problems come back as lists
 * of readable messages, and an empty list means none were found.
 */
#include "support/screenshots.h"

#include "ui/shell/app_bar.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_dialogs.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QLabel>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QToolButton>

#include <algorithm>

#include <algorithm>

namespace corvida::test {

namespace {

// Fewer differing pixels than this is no more than a stray line or dot.
constexpr int kLeastDrawnPixels = 200;

// Pixels that differ from the image's commonest colour, outside the app bar.
int drawnPixels(QWidget &root, const QImage &image)
{
    QRect content = image.rect();
    if (const auto *bar = root.findChild<AppBar *>(); bar && bar->isVisibleTo(&root)) {
        const QRect barRect(bar->mapTo(&root, QPoint(0, 0)), bar->size());
        // QRect::bottom() is the last row inside the rectangle, so a bar of height 56 at the top
        // ends at row 55 and counting starts at row 56. The minimum leaves at least one row when
        // the bar covers the whole image.
        content.setTop(std::min(content.bottom(), barRect.bottom() + 1));
    }
    // This format stores a pixel as one 32-bit QRgb, which the cast of the scan line below depends
    // on.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = content.top(); y <= content.bottom(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = content.left(); x <= content.right(); ++x) {
            ++counts[line[x]];
        }
    }
    int commonest = 0;
    int total = 0;
    for (const int count : counts) {
        commonest = std::max(commonest, count);
        total += count;
    }
    // The commonest colour is taken as the background. In 10,000 pixels with 9,900 white, 60 black
    // and 40 grey the result is 100, which is under the limit and counts as blank.
    return total - commonest;
}

// U+2026 is the ellipsis character; text holding it is taken as shortened on purpose and is not
// reported as clipped.
bool elided(const QString &text)
{
    return text.contains(QChar(0x2026));
}

// The width a button needs to show its whole text: the text without its
// mnemonic marks, the icon, a check indicator and the style's margin.
int textWidthOf(const QAbstractButton &button)
{
    QString shown = button.text();
    // A doubled ampersand stands for a visible one, so it is parked as character 1 while the
    // single marks are removed: "Save && &Quit" becomes "Save & Quit".
    shown.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&')).replace(QChar(1), QLatin1Char('&'));
    int width = 0;
    // The widest line decides, since the lines of a multi-line text are stacked.
    for (const QString &line : shown.split(QLatin1Char('\n'))) {
        width = std::max(width, button.fontMetrics().horizontalAdvance(line));
    }
    if (!button.icon().isNull()) {
        width += button.iconSize().width() + 4;
    }
    const QStyle *style = button.style();
    if (qobject_cast<const QCheckBox *>(&button) || qobject_cast<const QRadioButton *>(&button)) {
        width += style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, &button)
                 + style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, &button);
    } else {
        width += style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, &button);
    }
    return width;
}

// Whether part of `widget` lies left or right of what its parents and
// `root` show: a control pushed out at the side, reachable at most through
// a sideways scroll bar. Parts above or below (a list scrolled up or down)
// are fine.
bool cutAtTheSide(const QWidget &widget, const QWidget &root)
{
    const int left = widget.mapTo(&root, QPoint(0, 0)).x();
    int shownLeft = 0;
    int shownRight = root.width();
    // Narrows the visible span by each parent in turn. In a root 400 wide, a parent at 300 with
    // width 150 leaves the right limit at 400, so a child at 380 with width 40 ends at 420 and is
    // cut.
    for (const QWidget *parent = widget.parentWidget(); parent && parent != &root; parent = parent->parentWidget()) {
        const int parentLeft = parent->mapTo(&root, QPoint(0, 0)).x();
        shownLeft = std::max(shownLeft, parentLeft);
        shownRight = std::min(shownRight, parentLeft + parent->width());
    }
    return left < shownLeft || left + widget.width() > shownRight;
}

QString describe(const QWidget &widget, const QString &text)
{
    const QString name = widget.objectName().isEmpty() ? QString::fromLatin1(widget.metaObject()->className())
                                                       : widget.objectName();
    return QStringLiteral("%1 \"%2\"").arg(name, text.left(60));
}

std::vector<Screenshot> &registry()
{
    // Created on the first call, so a registration made while another file's static objects are
    // being initialised still finds a constructed vector.
    static std::vector<Screenshot> screenshots;
    return screenshots;
}

} // namespace

bool registerScreenshot(Screenshot screenshot)
{
    registry().push_back(std::move(screenshot));
    // The constant result lets a registration serve as the initialiser of a static variable.
    return true;
}

const std::vector<Screenshot> &registeredScreenshots()
{
    return registry();
}

QStringList screenFaults(QWidget &root, const QImage &image)
{
    QStringList faults;
    // The null test comes first, so pixels are counted only for a real image.
    if (image.isNull() || drawnPixels(root, image) < kLeastDrawnPixels) {
        faults << QStringLiteral("the screen is blank");
    }
    for (QLabel *label : root.findChildren<QLabel *>()) {
        const QString text = label->text();
        // isVisibleTo asks whether the label would show if the root were shown, so the check also
        // works on a root that is not on screen itself.
        if (text.isEmpty() || elided(text) || !label->isVisibleTo(&root) || label->width() <= 0) {
            continue;
        }
        // A wrapped label can grow downwards, so its needed height at the current width is
        // compared; an unwrapped one is judged by the width it needs at least. A label found
        // clipped is not also tested for being cut at the side.
        const bool clipped = label->wordWrap() ? label->heightForWidth(label->width()) > label->height()
                                               : label->minimumSizeHint().width() > label->width();
        if (clipped) {
            faults << QStringLiteral("label %1 does not fit its %2x%3")
                          .arg(describe(*label, text))
                          .arg(label->width())
                          .arg(label->height());
        } else if (cutAtTheSide(*label, root)) {
            faults << QStringLiteral("label %1 is cut off at the side").arg(describe(*label, text));
        }
    }
    for (QAbstractButton *button : root.findChildren<QAbstractButton *>()) {
        if (!button->isVisibleTo(&root) || button->width() <= 0) {
            continue;
        }
        const QString text = button->text();
        const auto *tool = qobject_cast<QToolButton *>(button);
        // Such a button does not draw its text, so the text's width says nothing about it; it is
        // still tested for being cut at the side.
        const bool iconOnly = tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull();
        if (!text.isEmpty() && !elided(text) && !iconOnly && textWidthOf(*button) > button->width()) {
            faults << QStringLiteral("button %1 does not fit its width %2").arg(describe(*button, text)).arg(button->width());
        } else if (cutAtTheSide(*button, root)) {
            faults << QStringLiteral("button %1 is cut off at the side").arg(describe(*button, text));
        }
    }
    return faults;
}

ScreenInventory sourceInventory(const QString &sourceDir, QStringList &faults)
{
    // Captures the class and the last part of its base's name: "class LoginPage final : public
    // ui::FormPage" gives LoginPage and FormPage.
    static const QRegularExpression pageClass(
        QStringLiteral(R"(\bclass\s+(\w+Page)\s+(?:final\s+)?:\s*public\s+(?:\w+::)*(\w+))"));
    // Excluding semicolons keeps the match within one statement, so "push(new ui::HomePage(" gives
    // HomePage but a "new" in the next statement is not picked up.
    static const QRegularExpression pushedPage(
        QStringLiteral(R"(\b(?:push|pushFrom|setHome)\s*\([^;]*?\bnew\s+(?:\w+::)*(\w+)\s*\()"));
    static const QRegularExpression dialogName(QStringLiteral(R"re("([^"\\]+)"\s*_dialog\b)re"));
    // Matches lines that hold nothing but a // comment; a comment after code on the same line
    // stays in the scanned text.
    static const QRegularExpression commentLine(QStringLiteral(R"(^[ \t]*//[^\n]*)"),
                                                QRegularExpression::MultilineOption);

    ScreenInventory found;
    QHash<QString, QString> baseOf;
    QHash<QString, QStringList> namedAt;
    const QDir root(sourceDir);
    QDirIterator files(sourceDir, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            faults << QStringLiteral("cannot read %1").arg(path);
            continue;
        }
        // Comments may show code; blanked, so line numbers stay.
        const QString text = QString::fromUtf8(file.readAll()).replace(commentLine, QString());
        const QString relative = root.relativeFilePath(path);
        // Page classes are sought in these two folders alone, whereas dialog names are collected
        // from the whole source tree.
        if (relative.startsWith(QLatin1String("ui/")) || relative.startsWith(QLatin1String("app/"))) {
            for (const QRegularExpressionMatch &match : pageClass.globalMatch(text)) {
                baseOf.insert(match.captured(1), match.captured(2));
            }
            for (const QRegularExpressionMatch &match : pushedPage.globalMatch(text)) {
                found.pages.insert(match.captured(1));
            }
        }
        for (const QRegularExpressionMatch &match : dialogName.globalMatch(text)) {
            const QString where =
                QStringLiteral("%1:%2").arg(relative).arg(text.left(match.capturedStart()).count(QLatin1Char('\n')) + 1);
            namedAt[match.captured(1)] << where;
        }
    }
    for (auto name = namedAt.begin(); name != namedAt.end(); ++name) {
        found.dialogs.insert(name.key());
        // A dialog name is expected at a single place in the source. Sorting the places keeps the
        // message the same whatever order the directory iterator returns files in.
        if (name->size() > 1) {
            name->sort();
            faults << QStringLiteral("dialog %1 is named at %2").arg(name.key(), name->join(QStringLiteral(" and ")));
        }
    }
    // A page that other pages are built on is shown only as one of them.
    for (auto page = baseOf.cbegin(); page != baseOf.cend(); ++page) {
        // Iterating the hash visits its values, the base names. With LoginPage built on FormPage
        // and FormPage on QWidget, FormPage is skipped and LoginPage kept. A base page that is
        // itself pushed somewhere was already added above.
        if (!std::ranges::any_of(baseOf, [&](const QString &base) { return base == page.key(); })) {
            found.pages.insert(page.key());
        }
    }
    // Routes are not filled in here, so the caller has to supply them before comparing against
    // shown routes.
    return found;
}

void noteShown(ScreenInventory &shown, const PageNavigator &navigator)
{
    // Widgets the tests make (stand-ins, plain hosts) are no classes of the
    // app and are left out.
    QWidget *page = navigator.top();
    const QString className = page ? QString::fromLatin1(page->metaObject()->className()) : QString();
    if (className.startsWith(QLatin1String("corvida::")) && !className.startsWith(QLatin1String("corvida::test::"))) {
        // Keeps the part after the last "::", which is the form sourceInventory stores:
        // "corvida::HomePage" becomes "HomePage".
        shown.pages.insert(className.section(QStringLiteral("::"), -1));
        // The sign-in routing names the home page after its route.
        if (page == navigator.home()) {
            shown.routes.insert(page->objectName());
        }
    }
    // Runs whatever the page is, so dialogs over a test's own host widget count too. Their object
    // names have to equal the names found in the source.
    for (const PageDialog *dialog : PageDialog::openDialogs(navigator.window())) {
        shown.dialogs.insert(dialog->objectName());
    }
}

QStringList coverageFaults(const ScreenInventory &app, const ScreenInventory &shown)
{
    QStringList faults;
    // Compares in both directions and sorts, because QSet has no fixed order. With pages A and B
    // in the app and B and C shown, A is reported as having no screen and C as not among the
    // app's.
    const auto compare = [&](const QString &kind, const QSet<QString> &expected, const QSet<QString> &seen) {
        QStringList unseen(expected.cbegin(), expected.cend());
        unseen.removeIf([&](const QString &name) { return seen.contains(name); });
        unseen.sort();
        for (const QString &name : unseen) {
            faults << QStringLiteral("%1 %2 has no screen").arg(kind, name);
        }
        QStringList unknown(seen.cbegin(), seen.cend());
        unknown.removeIf([&](const QString &name) { return expected.contains(name); });
        unknown.sort();
        for (const QString &name : unknown) {
            faults << QStringLiteral("%1 %2 is on a screen but not among the app's").arg(kind, name);
        }
    };
    compare(QStringLiteral("page"), app.pages, shown.pages);
    compare(QStringLiteral("route"), app.routes, shown.routes);
    compare(QStringLiteral("dialog"), app.dialogs, shown.dialogs);
    return faults;
}

} // namespace corvida::test
