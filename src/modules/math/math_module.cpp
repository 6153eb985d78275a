// The math module: the math renderer's JavaScript engine over Qt Qml's
// QJSEngine, loaded by the renderer on first use (ui/widgets/math_script_engine.h).
#include "ui/widgets/math_script_engine.h"

#include <QJSEngine>
#include <QJSValue>

namespace corvida {

namespace {

class QmlScriptEngine final : public MathScriptEngine {
public:
    std::optional<QString> load(const QString &script, const QString &fileName) override
    {
        const QJSValue result = m_engine.evaluate(script, fileName);
        const QJSValue typeset = m_engine.globalObject().property(QStringLiteral("corvidaTypeset"));
        if (result.isError()) {
            return result.toString();
        }
        if (!typeset.isCallable()) {
            return QStringLiteral("no typesetting function");
        }
        m_typeset = typeset;
        return std::nullopt;
    }

    std::optional<Result> typeset(const QString &tex, bool displayMode) override
    {
        // The source goes in as an argument: it is data to the script, never code.
        const QJSValue result = m_typeset.call({QJSValue(tex), QJSValue(displayMode)});
        if (result.isError() || !result.isObject()) {
            return std::nullopt;
        }
        return Result{result.property(QStringLiteral("svg")).toString(),
                      result.property(QStringLiteral("width")).toString(),
                      result.property(QStringLiteral("height")).toString(),
                      result.property(QStringLiteral("style")).toString()};
    }

private:
    QJSEngine m_engine;
    QJSValue m_typeset;
};

} // namespace

} // namespace corvida

extern "C" Q_DECL_EXPORT corvida::MathScriptEngine *corvidaCreateMathScriptEngine()
{
    return new corvida::QmlScriptEngine;
}
