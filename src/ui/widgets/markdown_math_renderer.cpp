/*
 * Turns TeX into images in two cached steps. typeset() asks the script engine for an SVG with
 * sizes in ex, and render() scales that to a font and paints it in a colour at a device pixel
 * ratio. One layout therefore serves every font and colour, while each image belongs to one
 * combination of them. The engine is loaded by the first typeset() that finds no cached result,
 * and a failed load is final for that renderer. Failures come back as an empty optional.
 */
#include "ui/widgets/markdown_math_renderer.h"

#include "platform/shared_module.h"

#include <QFile>
#include <QFontMetricsF>
#include <QLoggingCategory>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

#include <cmath>

namespace corvida {

namespace {

Q_LOGGING_CATEGORY(lcMath, "corvida.math")

// "2.096ex" -> 2.096; anything else (a percentage, a missing value) fails.
std::optional<double> exValue(const QString &value)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*(-?\\d+(?:\\.\\d+)?)ex\\s*$"));
    const QRegularExpressionMatch match = pattern.match(value);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1).toDouble();
}

// A style without a vertical-align gives 0, a formula sitting on the baseline, so unlike exValue()
// a missing value is not a failure.
std::optional<double> verticalAlign(const QString &style)
{
    static const QRegularExpression pattern(QStringLiteral("vertical-align:\\s*(-?\\d+(?:\\.\\d+)?)ex"));
    const QRegularExpressionMatch match = pattern.match(style);
    if (!match.hasMatch()) {
        return 0.0;
    }
    return match.captured(1).toDouble();
}

// Qt's JavaScript compiler notes every use of a bundled name before its
// declaration, harmless in the minified bundle and dozens of lines long; the
// application runs no other script.
QLoggingCategory::CategoryFilter g_previousFilter = nullptr;

void quietScriptCompiler(QLoggingCategory *category)
{
    // Installing a filter replaces the one before it, so that one is called first to keep its
    // rules, and the override below has the last word.
    if (g_previousFilter) {
        g_previousFilter(category);
    }
    if (qstrcmp(category->categoryName(), "qt.qml.compiler") == 0) {
        category->setEnabled(QtWarningMsg, false);
    }
}

QString typesetKey(const QString &tex, bool displayMode)
{
    // The one-letter prefix keeps the two layouts of the same TeX apart: "x" is stored as "Dx" or
    // "Ix".
    return (displayMode ? QStringLiteral("D") : QStringLiteral("I")) + tex;
}

} // namespace

MathJaxRenderer::MathJaxRenderer(QString scriptPath)
    : m_scriptPath(std::move(scriptPath)), m_typesetCache(2000), m_imageCache(500)
{
}

MathJaxRenderer::~MathJaxRenderer() = default;

MathJaxRenderer &MathJaxRenderer::shared()
{
    static MathJaxRenderer renderer;
    return renderer;
}

QString MathJaxRenderer::defaultScriptPath()
{
    return QStringLiteral(":/math/markdown_math_mathjax.js");
}

bool MathJaxRenderer::load()
{
    if (m_state != EngineState::notLoaded) {
        return m_state == EngineState::ready;
    }
    // Set before anything can go wrong, so each early return below leaves the state failed and
    // later calls return false without trying again.
    m_state = EngineState::failed;
    QFile file(m_scriptPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcMath) << "Math engine unavailable, formulas show as their source:" << m_scriptPath
                          << file.errorString();
        return false;
    }
    // Runs once per process, however many renderers load. A second install would return
    // quietScriptCompiler itself as the previous filter, which would then call itself without end.
    static const bool quiet = [] {
        g_previousFilter = QLoggingCategory::installFilter(quietScriptCompiler);
        return true;
    }();
    Q_UNUSED(quiet);
    std::unique_ptr<MathScriptEngine> engine;
    try {
        using Entry = MathScriptEngine *(*)();
        engine.reset(reinterpret_cast<Entry>(
            sharedModuleEntry(QStringLiteral("corvida_math"), CORVIDA_MATH_MODULE_ENTRY))());
    } catch (const SharedModuleUnavailable &error) {
        qCWarning(lcMath) << "Math engine unavailable, formulas show as their source:" << error.message();
        return false;
    }
    if (const auto failure = engine->load(QString::fromUtf8(file.readAll()), m_scriptPath)) {
        qCWarning(lcMath) << "Math engine unavailable, formulas show as their source:" << *failure;
        return false;
    }
    m_engine = std::move(engine);
    m_state = EngineState::ready;
    return true;
}

std::optional<MathJaxRenderer::Typeset> MathJaxRenderer::typeset(const QString &tex, bool displayMode)
{
    // Checked before the key is built, so an overlong source neither starts the engine nor takes a
    // cache entry.
    if (tex.size() > kMaxSourceLength) {
        return std::nullopt;
    }
    const QString key = typesetKey(tex, displayMode);
    // A null pointer means not tried yet; a pointer to an empty optional is a remembered failure
    // and is returned as such.
    if (const auto *cached = m_typesetCache.object(key)) {
        return *cached;
    }
    if (!load()) {
        return std::nullopt;
    }
    const std::optional<MathScriptEngine::Result> result = m_engine->typeset(tex, displayMode);
    std::optional<Typeset> out;
    if (result) {
        const auto width = exValue(result->width);
        const auto height = exValue(result->height);
        const auto align = verticalAlign(result->style);
        const QByteArray svg = result->svg.toUtf8();
        if (width && height && align && *width > 0 && *height > 0 && !svg.isEmpty()) {
            // The sign flips because CSS counts downwards shifts as negative: "vertical-align:
            // -0.5ex" becomes a depth of 0.5.
            out = Typeset{svg, *width, *height, -*align};
        }
    }
    m_typesetCache.insert(key, new std::optional<Typeset>(out));
    return out;
}

std::optional<RenderedMath> MathJaxRenderer::render(const QString &tex, bool displayMode, const QFont &font,
                                                    const QColor &colour, qreal devicePixelRatio)
{
    const qreal dpr = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const QString key = typesetKey(tex, displayMode) + u'\x1f' + font.key() + u'\x1f' +
                        QString::number(colour.rgba(), 16) + u'\x1f' + QString::number(dpr);
    if (const RenderedMath *cached = m_imageCache.object(key)) {
        return *cached;
    }
    const std::optional<Typeset> laidOut = typeset(tex, displayMode);
    if (!laidOut) {
        return std::nullopt;
    }
    // MathJax measures in ex of the surrounding text; the viewBox is in its
    // own units and says nothing about the size on screen.
    const qreal ex = QFontMetricsF(font).xHeight();
    // With an x-height of 8 pixels, a width of 2.096ex becomes 16.768 logical pixels; at a ratio
    // of 2 that is 33.536, rounded up to an image 34 pixels wide.
    RenderedMath math;
    math.width = laidOut->widthEx * ex;
    math.height = laidOut->heightEx * ex;
    math.depth = laidOut->depthEx * ex;

    // A short source can still ask for an enormous box (\rule, \hspace);
    // such a formula is shown as its source rather than drawn.
    if (math.width * dpr > kMaxImageSide || math.height * dpr > kMaxImageSide) {
        return std::nullopt;
    }
    QByteArray svg = laidOut->svg;
    // HexRgb drops the alpha, which the painter's opacity puts back below.
    svg.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) {
        return std::nullopt;
    }
    math.image = QImage(qMax(1, int(std::ceil(math.width * dpr))), qMax(1, int(std::ceil(math.height * dpr))),
                        QImage::Format_ARGB32_Premultiplied);
    // Must precede the painter, which then works in logical pixels; otherwise the formula would
    // fill only a quarter of the image at a ratio of 2.
    math.image.setDevicePixelRatio(dpr);
    math.image.fill(Qt::transparent);
    {
        QPainter painter(&math.image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(colour.alphaF());
        renderer.render(&painter, QRectF(0, 0, math.width, math.height));
    }
    // Each image costs 1, so the cache limit counts images and not their bytes. The cache owns
    // this copy.
    m_imageCache.insert(key, new RenderedMath(math), 1);
    return math;
}

} // namespace corvida
