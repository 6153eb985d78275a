#pragma once

#include <QString>

#include <cstdio>

namespace corvida::server {

// The executable's commands:
//   corvida-server [--listen ADDR] [--port N] [--data-dir DIR] [--tls-cert FILE --tls-key FILE]
//   corvida-server [--data-dir DIR] create-admin NAME   (password on standard input, asked for
//                                                        without echo on a terminal)
// Returns the exit status: 0 done, 1 refused (the name is taken), 2 bad
// arguments or a failure to start.
int runServerCommand(int argc, char **argv);

// Creates an administrator in the data folder's database. Returns 0, 1 when
// the name is taken (nothing is changed), 2 for an invalid name or password.
int createAdmin(const QString &dataDir, const QString &name, const QString &password, unsigned int iterations,
                std::FILE *messages);

// ~/.local/share/corvida-server (under $XDG_DATA_HOME when set).
QString defaultDataDir();

} // namespace corvida::server
