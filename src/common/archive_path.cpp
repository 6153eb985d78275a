#include "common/archive_path.h"

#include <QStringList>

namespace corvida {

namespace {

bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

struct ParsedWindowsPath {
    QString root;
    QStringList segments;
};

ParsedWindowsPath normalizedParts(const QString &path)
{
    const int rootLength = windowsRootLength(path);
    ParsedWindowsPath parsed;
    parsed.root = path.left(rootLength);
    int leadingParents = 0;
    qsizetype start = rootLength;
    const qsizetype length = path.size();
    for (qsizetype i = rootLength; i <= length; ++i) {
        if (i < length && !isSeparator(path.at(i))) {
            continue;
        }
        const QString segment = path.mid(start, i - start);
        start = i + 1;
        if (segment.isEmpty() || segment == QLatin1String(".")) {
            continue;
        }
        if (segment == QLatin1String("..")) {
            if (!parsed.segments.isEmpty()) {
                parsed.segments.removeLast();
            } else {
                ++leadingParents;
            }
            continue;
        }
        parsed.segments.append(segment);
    }
    if (rootLength == 0) {
        for (int i = 0; i < leadingParents; ++i) {
            parsed.segments.prepend(QStringLiteral(".."));
        }
        if (parsed.segments.isEmpty()) {
            parsed.segments.append(QStringLiteral("."));
        }
    }
    return parsed;
}

} // namespace

int windowsRootLength(const QString &path)
{
    if (path.isEmpty()) {
        return 0;
    }
    const QChar first = path.at(0);
    if (first == QLatin1Char('/')) {
        return 1;
    }
    if (first == QLatin1Char('\\')) {
        if (path.size() < 2 || path.at(1) != QLatin1Char('\\')) {
            return 1;
        }
        // A network share: the server and the share name belong to the root.
        qsizetype index = path.indexOf(QLatin1Char('\\'), 2);
        if (index > 0) {
            index = path.indexOf(QLatin1Char('\\'), index + 1);
            if (index > 0) {
                return static_cast<int>(index);
            }
        }
        return static_cast<int>(path.size());
    }
    if (path.size() >= 3 && isAsciiLetter(first) && path.at(1) == QLatin1Char(':') && isSeparator(path.at(2))) {
        return 3;
    }
    return 0;
}

bool isWindowsAbsolutePath(const QString &path)
{
    return windowsRootLength(path) > 0;
}

QString normalizeWindowsPath(const QString &path)
{
    ParsedWindowsPath parsed = normalizedParts(path);
    QString root = parsed.root;
    root.replace(QLatin1Char('/'), QLatin1Char('\\'));
    QString result = root;
    // A share root ("\\server\share") needs a separator before the first
    // segment; "\" and "C:\" already end with one.
    if (!root.isEmpty() && !parsed.segments.isEmpty() && !isSeparator(root.back())) {
        result += QLatin1Char('\\');
    }
    result += parsed.segments.join(QLatin1Char('\\'));
    return result;
}

QString normalizeArchivePath(const QString &storedName)
{
    QString path = normalizeWindowsPath(storedName);
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    qsizetype leading = 0;
    while (leading < path.size() && path.at(leading) == QLatin1Char('/')) {
        ++leading;
    }
    return path.mid(leading);
}

bool hasAppleDoubleSegment(const QString &archivePath)
{
    const QStringList segments = archivePath.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment.startsWith(QLatin1String("._"))) {
            return true;
        }
    }
    return false;
}

bool isFileSystemMetadataPath(const QString &archivePath)
{
    return archivePath.startsWith(QLatin1String("__MACOSX/")) || hasAppleDoubleSegment(archivePath);
}

bool isUnsafeArchiveEntryName(const QString &storedName)
{
    // A NUL ends the name at the file-system call, so the entry would be
    // written over another path than the one checked here.
    if (isWindowsAbsolutePath(storedName) || storedName.contains(QChar(u'\0'))) {
        return true;
    }
    const ParsedWindowsPath parsed = normalizedParts(storedName);
    return parsed.segments.contains(QStringLiteral(".."));
}

QString safeFileNamePart(const QString &text)
{
    // By hand rather than with a pattern: a batch upload names hundreds of
    // parts, and a pattern's replace cost more than the rest of a part's head.
    const auto safe = [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'.'
            || u == u'_' || u == u'-';
    };
    QString name;
    name.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (safe(text[i])) {
            name += text[i];
        } else if (i == 0 || safe(text[i - 1])) {
            name += u'_';
        }
    }
    return name;
}

} // namespace corvida
