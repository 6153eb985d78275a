#include "ui/widgets/page_texts.h"

#include "l10n/app_localizations.h"

#include <QCoreApplication>

namespace corvida {

namespace {

const char *source(PageText text)
{
    switch (text) {
    case PageText::Close:
        return QT_TRANSLATE_NOOP("corvida::PageKit", "Close");
    case PageText::Cancel:
        return QT_TRANSLATE_NOOP("corvida::PageKit", "Cancel");
    case PageText::Clear:
        return QT_TRANSLATE_NOOP("corvida::PageKit", "Clear");
    case PageText::Copy:
        return QT_TRANSLATE_NOOP("corvida::PageKit", "Copy");
    case PageText::CopiedToClipboard:
        return QT_TRANSLATE_NOOP("corvida::PageKit", "Copied to clipboard.");
    case PageText::MessageLabel:
        return QT_TRANSLATE_NOOP("corvida::PageKit", "Message:");
    }
    return "";
}

} // namespace

QString pageText(const QObject *context, PageText text)
{
    const char *english = source(text);
    if (!AppLocalizations::of(context)) {
        return QString::fromUtf8(english);
    }
    return QCoreApplication::translate("corvida::PageKit", english);
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace corvida
