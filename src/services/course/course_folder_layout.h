#pragma once

#include "models/skill_tree_parser.h"
#include "platform/folder_listing.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace corvida {

// Where a course keeps its files, relative to the course root ("/"-separated):
// the outline "contents.txt", else the older "context.txt"; per knowledge point
// the lecture "<id>_lecture.txt", else "<id>/lecture.txt"; per level the
// questions "<id>_<level>.txt" and "<id>/<level>/questions.txt".
//
// One layout answers for one root: a folder on disk, or the entries of a
// bundle under one root. Every existence question goes through hasFile, so a
// caller that already knows the files (a zip's entries) answers from them.
//
// A layout on disk lists each folder it is asked about once, looking at every
// entry in that one pass, and answers every later question (existence, time,
// permissions, the files below a folder) from that listing: a course of
// thousands of files costs one look per file, not one per candidate name and
// question. It is a snapshot; a new layout sees later changes. Copies share
// the snapshot.
class CourseFolderLayout {
public:
    // Whether a file exists at a relative path below the root.
    using FileExists = std::function<bool(const QString &relativePath)>;

    static const QString contentsFile;       // "contents.txt"
    static const QString legacyContentsFile; // "context.txt"

    // "easy", "medium", "hard": the order question files are taken in.
    static const QStringList &questionLevels();
    // The outline names, preferred first.
    static QStringList outlineCandidates();
    // The lecture names of a knowledge point, preferred first.
    static QStringList lectureCandidates(const QString &id);
    // The question-file names of a knowledge point at one level, in the order they are taken.
    static QStringList questionCandidates(const QString &id, const QString &level);

    // A course folder on disk (regular files only), listed as questions need.
    explicit CourseFolderLayout(QString folderPath);
    // A root whose files `exists` knows; folderPath only prefixes filePath().
    CourseFolderLayout(QString folderPath, FileExists exists);
    // A course folder on disk that looks at each asked-for path alone, for a
    // caller with a question or two about a folder that may be large.
    static CourseFolderLayout withoutListing(const QString &folderPath);

    const QString &folderPath() const { return m_folderPath; }
    // The relative path joined to the root.
    QString filePath(const QString &relativePath) const;
    bool hasFile(const QString &relativePath) const;
    // What the listing found for a regular file (links followed); nullopt
    // when there is none, and always for a root that is not a listed folder.
    std::optional<FileStatus> fileStatus(const QString &relativePath) const;
    // The regular files below a folder of the root, at any depth, as relative
    // paths in code-unit order: hidden ones too, links neither listed nor
    // followed into (the folder itself may be a link). Empty when the folder
    // is not one, and for a root that is not a listed folder.
    QStringList filesBelow(const QString &relativeFolder) const;

    // The outline present (relative name), preferred first; nullopt when neither is.
    std::optional<QString> outlineFile() const;
    // "Missing file: <contents path> (or <context path>)".
    QString missingOutlineMessage() const;
    // The lecture present for the id, preferred first; nullopt when neither is.
    std::optional<QString> lectureFile(const QString &id) const;
    // Every question file present for the id, by level, then by candidate order.
    QStringList questionFiles(const QString &id) const;
    // The prompt texts a course bundle carries: the ".txt" files below
    // "prompts" (not one named only ".txt"), as filesBelow lists them.
    QStringList promptTexts() const;

private:
    class Listing;

    QString m_folderPath;
    FileExists m_exists;
    std::shared_ptr<Listing> m_listing; // a listed folder on disk
};

// An outline's knowledge-point lines by id, in line order.
struct OutlineLineIndex {
    QStringList ids;
    QHash<QString, QString> lineById; // trimmed line
};

// Every non-blank line must be a knowledge-point line and every id must occur
// once; otherwise StateError "<label>: invalid line ..." / "<label>: duplicate id ...".
OutlineLineIndex indexOutlineLines(const QString &text, const QString &label);

// A course outline read and checked from a folder on disk.
struct ValidatedOutline {
    QString fileName; // "contents.txt" or "context.txt"
    QString path;     // the file read
    QString text;
    SkillTreeParseResult parsed;
    OutlineLineIndex lines;
};

// Reads the layout's outline and refuses it (StateError) when it is missing,
// has no knowledge points, a line that is not one, a repeated id or a missing
// parent; malformed UTF-8 throws FormatError.
ValidatedOutline readValidatedOutline(const CourseFolderLayout &layout);

} // namespace corvida
