#pragma once

// Our own shared modules, loaded on first use by the feature that needs
// them, so that the libraries only they use are not loaded at every start.
// A module lies beside the executable (lib<name>.so); a build also looks in
// the build tree's folder, which its tests and scripts run from.

#include "common/errors.h"

#include <QString>
#include <QStringList>

namespace corvida {

// The module could not be found or loaded, or lacks its entry point. The
// message names the module, the places looked in and the loader's reason.
class SharedModuleUnavailable : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

// The address of `entry` in module `name` ("corvida_audio"), loading the
// module on the first call; it then stays loaded for the rest of the process.
void *sharedModuleEntry(const QString &name, const char *entry);

// Where modules are looked for, in order.
QStringList sharedModuleFolders();

} // namespace corvida
