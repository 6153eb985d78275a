#include "common/errors.h"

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

} // namespace corvida
