/*
 * Finds, loads and remembers shared modules, and looks up entry points in them. sharedModuleEntry
 * takes the mutex, lets loadModule return the remembered library or search the folders for it,
 * then resolves the symbol. The process-wide map is read and changed under that one lock.
 */
#include "platform/shared_module.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QMutex>

#include <map>
#include <memory>

namespace corvida {

namespace {

struct LoadedModules {
    QMutex mutex;
    // Never unloaded: objects the modules made may live until the process ends.
    std::map<QString, std::unique_ptr<QLibrary>> libraries;
};

LoadedModules &loadedModules()
{
    static LoadedModules modules;
    return modules;
}

// The caller must hold modules.mutex, since nothing is locked here. A library that fails to load
// is not remembered, so a later call searches the folders again.
QLibrary &loadModule(const QString &name)
{
    LoadedModules &modules = loadedModules();
    if (const auto found = modules.libraries.find(name); found != modules.libraries.end()) {
        return *found->second;
    }
    const QString fileName = QStringLiteral("lib%1.so").arg(name);
    QStringList reasons;
    for (const QString &folder : sharedModuleFolders()) {
        const QString path = QDir(folder).filePath(fileName);
        // A missing file adds no reason. An empty list after the loop therefore means that no
        // folder had the file, and the message names the folders instead.
        if (!QFileInfo::exists(path)) {
            continue;
        }
        auto library = std::make_unique<QLibrary>(path);
        if (library->load()) {
            return *modules.libraries.emplace(name, std::move(library)).first->second;
        }
        reasons << library->errorString();
    }
    QString message = QStringLiteral("The %1 module could not be loaded: ").arg(name);
    message += reasons.isEmpty()
                   ? QStringLiteral("%1 is in none of %2.").arg(fileName, sharedModuleFolders().join(QStringLiteral(", ")))
                   : reasons.join(QStringLiteral("; "));
    throw SharedModuleUnavailable(message);
}

} // namespace

QStringList sharedModuleFolders()
{
    QStringList folders;
    // Without an application object applicationDirPath() is empty, and QDir would take an empty
    // folder for the working folder.
    if (QCoreApplication::instance()) {
        folders << QCoreApplication::applicationDirPath();
    }
#ifdef CORVIDA_MODULE_BUILD_DIR
    const QString buildFolder = QStringLiteral(CORVIDA_MODULE_BUILD_DIR);
    if (!folders.contains(buildFolder)) {
        folders << buildFolder;
    }
#endif
    return folders;
}

void *sharedModuleEntry(const QString &name, const char *entry)
{
    LoadedModules &modules = loadedModules();
    QMutexLocker lock(&modules.mutex);
    QLibrary &library = loadModule(name);
    void *address = reinterpret_cast<void *>(library.resolve(entry));
    if (!address) {
        // The library stays in the map here, so another call for the same module only repeats the
        // lookup.
        throw SharedModuleUnavailable(
            QStringLiteral("The %1 module has no entry %2: %3").arg(name, QString::fromLatin1(entry), library.errorString()));
    }
    return address;
}

} // namespace corvida
