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

void encodeUtf8(QStringView text, std::string &out)
{
    // Three bytes per UTF-16 unit is the most any unit needs (a surrogate
    // pair takes two units for its four bytes).
    out.resize(std::size_t(text.size()) * 3);
    char *to = out.data();
    const char16_t *from = text.utf16();
    const char16_t *const end = from + text.size();
    while (from < end) {
        const char16_t unit = *from++;
        if (unit < 0x80) {
            *to++ = char(unit);
        } else if (unit < 0x800) {
            *to++ = char(0xC0 | (unit >> 6));
            *to++ = char(0x80 | (unit & 0x3F));
        } else if (QChar::isHighSurrogate(unit) && from < end && QChar::isLowSurrogate(*from)) {
            const char32_t code = QChar::surrogateToUcs4(unit, *from++);
            *to++ = char(0xF0 | (code >> 18));
            *to++ = char(0x80 | ((code >> 12) & 0x3F));
            *to++ = char(0x80 | ((code >> 6) & 0x3F));
            *to++ = char(0x80 | (code & 0x3F));
        } else if (QChar::isSurrogate(unit)) {
            *to++ = '?';
        } else {
            *to++ = char(0xE0 | (unit >> 12));
            *to++ = char(0x80 | ((unit >> 6) & 0x3F));
            *to++ = char(0x80 | (unit & 0x3F));
        }
    }
    out.resize(std::size_t(to - out.data()));
}

} // namespace corvida
