#pragma once

#include <QString>

namespace corvida {

// Entry names inside course bundles were written by a Windows program and are
// read under Windows path rules wherever the program runs: "/" and "\" both
// separate segments, and roots are "\", "/", "C:\" and "\\server\share".
// These functions are pure; they never touch the file system.

// Length of the Windows root at the start of `path` (0 for a relative path):
// one leading separator, a drive letter with a colon and a separator, or a
// network share ("\\server\share"). "C:x" (drive-relative) has no root.
int windowsRootLength(const QString &path);

// True when `path` has a Windows root (see windowsRootLength).
bool isWindowsAbsolutePath(const QString &path);

// Normalises `path` with Windows rules: empty and "." segments go, ".."
// cancels the segment before it where there is one (a relative path keeps
// leading ".." segments, an absolute one drops them), segments are joined with
// "\" and the root's "/" become "\". An empty relative result is ".".
QString normalizeWindowsPath(const QString &path);

// The archive path of a stored entry name: normalizeWindowsPath, every "\"
// turned into "/", then every leading "/" removed. "" means the name has no
// usable path (it was made of separators only).
QString normalizeArchivePath(const QString &storedName);

// True when a "/"-separated segment of `archivePath` starts with "._"
// (an AppleDouble resource file).
bool hasAppleDoubleSegment(const QString &archivePath);

// True for file-system metadata files that are never course content: paths
// below "__MACOSX/" and paths with an AppleDouble segment.
bool isFileSystemMetadataPath(const QString &archivePath);

// True when a stored entry name, normalised with Windows rules, is absolute
// (separator, drive or network-share root) or still climbs out with "..",
// or when it holds a NUL character. Such an entry would land outside the
// folder it is extracted into, or at another path than its name says.
bool isUnsafeArchiveEntryName(const QString &storedName);

// `text` as a file name part: each run of characters other than ASCII
// letters, digits, ".", "_" and "-" becomes one "_".
QString safeFileNamePart(const QString &text);

} // namespace corvida
