/*
 * Normalises course keys purely as text: QDir::cleanPath does not consult the disk, so symbolic
 * links are not resolved.
 */
#include "llm/prompt_scope.h"

#include <QDir>

namespace corvida {

std::optional<QString> normalizePromptCourseKey(const std::optional<QString> &courseKey)
{
    if (!courseKey) {
        return std::nullopt;
    }
    const QString trimmed = courseKey->trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return QDir::cleanPath(trimmed);
}

} // namespace corvida
