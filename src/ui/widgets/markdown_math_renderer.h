#pragma once

#include "ui/widgets/math_script_engine.h"

#include <QCache>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

#include <memory>
#include <optional>

namespace corvida {

// A formula drawn for one font, colour and device pixel ratio. Sizes are in
// logical pixels; the formula's baseline lies `depth` above the image's
// bottom edge (a negative depth raises it above the bottom).
struct RenderedMath {
    QImage image;
    qreal width = 0;
    qreal height = 0;
    qreal depth = 0;

    qreal ascent() const { return height - depth; }
};

class MathRenderer {
public:
    virtual ~MathRenderer() = default;
    // Nothing when the TeX cannot be read or laid out; the caller shows the
    // source instead.
    virtual std::optional<RenderedMath> render(const QString &tex, bool displayMode, const QFont &font,
                                               const QColor &colour, qreal devicePixelRatio) = 0;
};

// TeX laid out by MathJax, run in a QJSEngine on the UI thread and loaded on
// first use (with the math module that holds the engine), its SVG drawn by
// QSvgRenderer.
class MathJaxRenderer final : public MathRenderer {
public:
    // Longer sources are not typeset at all.
    static constexpr int kMaxSourceLength = 4000;
    // Longer sides, in device pixels, are not drawn.
    static constexpr int kMaxImageSide = 8192;

    explicit MathJaxRenderer(QString scriptPath = defaultScriptPath());
    ~MathJaxRenderer() override;

    // The instance the views share.
    static MathJaxRenderer &shared();
    static QString defaultScriptPath();

    std::optional<RenderedMath> render(const QString &tex, bool displayMode, const QFont &font, const QColor &colour,
                                       qreal devicePixelRatio) override;

    // MathJax's result: the SVG and its size in ex of the surrounding font.
    struct Typeset {
        QByteArray svg;
        double widthEx = 0;
        double heightEx = 0;
        double depthEx = 0;
    };
    // Nothing when the TeX fails or the engine cannot load.
    std::optional<Typeset> typeset(const QString &tex, bool displayMode);

    // Whether the engine has loaded; loads it on the first call.
    bool load();

private:
    enum class EngineState { notLoaded, ready, failed };

    QString m_scriptPath;
    std::unique_ptr<MathScriptEngine> m_engine;
    EngineState m_state = EngineState::notLoaded;
    // Failures are kept too (as an empty entry), so a bad formula is not
    // typeset again on every rebuild.
    QCache<QString, std::optional<Typeset>> m_typesetCache;
    QCache<QString, RenderedMath> m_imageCache;
};

} // namespace corvida
