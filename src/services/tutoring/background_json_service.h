#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QString>

namespace corvida {

// Decodes JSON text, moving long texts to a one-shot background worker so a
// large cache file never stalls the UI loop. Stateless.
class BackgroundJsonService {
public:
    // Texts of this many UTF-16 code units or more decode on a worker.
    static constexpr qsizetype kWorkerThreshold = 32768;

    static bool decodesOnWorker(const QString &text) { return text.size() >= kWorkerThreshold; }

    // The decoded value; a syntax error fails the task with the decoder's
    // JsonReadError.
    QCoro::Task<Json> decode(QString text) const;
};

} // namespace corvida
