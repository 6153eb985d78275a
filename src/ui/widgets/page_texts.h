#pragma once

// The texts the page kit shows itself, in the language of the app widget
// above `context` (English outside one).

#include <QString>

class QObject;

namespace corvida {

enum class PageText { Close, Cancel, Clear, Copy, CopiedToClipboard, MessageLabel };

QString pageText(const QObject *context, PageText text);

// `text` in double quotes, as messages name a course, file or person.
QString quoted(const QString &text);

} // namespace corvida
