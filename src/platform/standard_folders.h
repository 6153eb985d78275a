#pragma once

#include <QString>

namespace corvida {

// The per-user folders the program keeps its files in. On Linux these are the
// XDG folders (documents: ~/Documents; application data:
// ~/.local/share/Corvida; temporary: the system temporary folder). Tests point
// all three below one root with setOverrideRoot.
class StandardFolders {
public:
    static QString documents();
    static QString applicationData();
    static QString temporary();

    // Where the file dialogs open when they are given no folder of their
    // own: documents when it exists, else the home folder (never the
    // process's working folder, which is "/" when started from a desktop).
    static QString fileDialogStart();

    // Default folder of the JSON-lines logs (what "C:\Corvida\logs" is on Windows).
    static QString defaultLogFolder();

    // Tests: documents = root/Documents, application data = root/data,
    // temporary = root/tmp. An empty root restores the real folders.
    static void setOverrideRoot(const QString &root);
    static QString overrideRoot();
};

} // namespace corvida
