/*
 * Turns a caught exception into text for users and logs. The functions taking an exception_ptr
 * rethrow it and let the catch clauses sort it by type, so they also work after the handler has
 * ended. For a null pointer the two text functions return an empty string, while errorTypeName
 * answers "unknown".
 */
#include "common/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace corvida {

QString errorText(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const CorvidaError *>(&error)) {
        return own->message();
    }
    return QString::fromUtf8(error.what());
}

QString errorText(std::exception_ptr error)
{
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QString errorDescription(std::exception_ptr error)
{
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const StateError &state) {
        // This clause has to come before the std::exception one, which also matches a StateError
        // and would lose the prefix.
        return QStringLiteral("Bad state: ") + state.message();
    } catch (const std::exception &other) {
        return errorText(other);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QString errorTypeName(std::exception_ptr error)
{
    if (!error) {
        return QStringLiteral("unknown");
    }
    const std::type_info *type = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        type = &typeid(caught);
    } catch (...) {
        return QStringLiteral("unknown");
    }
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free; if it fails, the mangled name is
    // used.
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                      std::free);
    QString name = QString::fromUtf8(status == 0 && demangled ? demangled.get() : type->name());
    if (name.startsWith(QLatin1String("corvida::"))) {
        name.remove(0, int(qstrlen("corvida::")));
    }
    return name;
}

} // namespace corvida
