#pragma once

// The math module's side of the math renderer: a JavaScript engine (Qt Qml's
// QJSEngine) running the MathJax bundle. Qt Qml stays out of the
// application's start: the module is loaded the first time a formula is
// typeset. Only this plain interface crosses into the module.

#include <QString>

#include <optional>

namespace corvida {

class MathScriptEngine {
public:
    // MathJax's answer as it gave it: the SVG and its width, height and
    // style attributes.
    struct Result {
        QString svg;
        QString width;
        QString height;
        QString style;
    };

    virtual ~MathScriptEngine() = default;

    // Runs the script, which defines the global function corvidaTypeset(tex,
    // displayMode); the reason when it fails or defines none.
    virtual std::optional<QString> load(const QString &script, const QString &fileName) = 0;
    // Calls corvidaTypeset; nothing when it throws or answers no object.
    virtual std::optional<Result> typeset(const QString &tex, bool displayMode) = 0;
};

} // namespace corvida

// The module's one entry point: `MathScriptEngine *entry()`, a new engine the
// caller owns.
#define CORVIDA_MATH_MODULE_ENTRY "corvidaCreateMathScriptEngine"
