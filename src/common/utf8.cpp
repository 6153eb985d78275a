#include "common/utf8.h"

#include "common/errors.h"

#include <QStringDecoder>

namespace corvida {

QString decodeUtf8Strict(QByteArrayView bytes, const QString &what)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw FormatError(QStringLiteral("Invalid UTF-8 in %1").arg(what));
    }
    return text;
}

} // namespace corvida
