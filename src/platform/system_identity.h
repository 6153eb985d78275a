#pragma once

#include <QString>

namespace corvida {

// What the operating system says about this machine, for the device
// identity and the sync device hash.
namespace systemidentity {

// The platform's name as the server knows it: "linux".
QString platformName();
// The operating system's version text ("Debian GNU/Linux 12 (bookworm)").
QString osVersionText();
// The local host name as the system reports it (may be empty).
QString hostName();
// The number of logical processors.
int processorCount();
// The separator of folder names in a path.
QString pathSeparator();

} // namespace systemidentity
} // namespace corvida
