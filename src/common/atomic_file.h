#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>

namespace corvida {

// Writes a whole file so that readers see either the old content or the new,
// never a torn mix: the bytes go to a temporary file beside the target, which
// is renamed over it only when everything was written. Parent folders are
// created. Throws CorvidaError; on failure the old file is left as it was.
void writeFileAtomically(const QString &path, const QByteArray &content);

// The same, with the content produced by a writer; if the writer throws, the
// temporary file is discarded and the exception passes on.
void writeFileAtomically(const QString &path, const std::function<void(QIODevice &)> &writer);

} // namespace corvida
