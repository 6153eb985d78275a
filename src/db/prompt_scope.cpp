#include "db/prompt_scope.h"

#include <QDir>

namespace corvida {

std::optional<QString> normalizePromptCourseKey(const std::optional<QString> &courseKey)
{
    if (!courseKey) {
        return std::nullopt;
    }
    QString key = courseKey->trimmed();
    if (key.isEmpty()) {
        return std::nullopt;
    }
    // Keys written on Windows use "\"; a folder is one key whichever
    // separator spelled it. cleanPath alone leaves "\" alone on Linux.
    key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(key);
}

} // namespace corvida
