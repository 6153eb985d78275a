#pragma once

// The end of a process's threads before main returns. A thread that has
// finished its work still runs its exit destructors (the thread-local
// clean-up of glib, OpenSSL and the C++ runtime) after whoever waited for it
// was told it ended: Qt's QThread::wait() returns when the thread's run has
// ended, not when the thread has, and Qt's threads are never joined. Exit
// handlers that ran then (OpenSSL's clean-up, the destructors of globals)
// would free what such a thread is still freeing. So each main ends the
// thread pools it may have used and then waits until the kernel lists no
// thread of the process but its own: a thread is gone from /proc/self/task
// only after its exit destructors have run.

#include <QStringList>

#include <chrono>
#include <functional>

class QThreadPool;

namespace corvida {

// Threads of this process as the kernel lists them (/proc/self/task).
int processThreadCount();
// The names of this process's threads other than the calling one.
QStringList otherProcessThreadNames();

// Threads the desktop libraries start for themselves (glib's main context,
// D-Bus and pool threads, which the keyring's library brings; dconf's
// worker; Qt's D-Bus connection thread and Qt Network's system-proxy
// thread over libproxy; the sound libraries' PulseAudio main loop,
// GStreamer's streaming threads, whose pool keeps them, their names cut or
// not, and GStreamer's device monitor, named by the player as below): they
// live until those libraries' own exit handlers, so nobody can wait them
// out before.
bool isDesktopLibraryThread(const QString &name);

// The name given to the threads GStreamer starts without naming them: the
// device monitor that Qt Multimedia starts with its first player (and a
// streaming thread met before GStreamer names it, as it does at each
// start of the thread's task).
inline constexpr char kUnnamedGStreamerThread[] = "gstreamer";

// Runs `call`, a call into a desktop library that runs none of our code,
// and gives `name` (one that isDesktopLibraryThread knows) to the threads
// it started without naming them. Such a thread takes the name of the
// thread that started it (the program's, from the main thread), as our
// own unnamed threads do, so its name cannot tell it from them; having
// appeared during the call, still under the caller's name, can. A thread
// of ours started meanwhile on another thread takes that one's name
// ("Thread (pooled)" from Qt's pool), never the caller's: no unnamed
// thread of ours starts threads.
void nameLibraryThreadsStartedBy(const char *name, const std::function<void()> &call);

// Deletes the objects handed to deleteLater() that no event loop will
// delete any more: those of the services torn down with the window after
// the application's event loop has ended. A network manager among them
// would otherwise keep its thread, its kept connections and their timers
// running through the exit handlers; deleted, it ends them. Call on the main
// thread at the end of main, once the window and everything it owns are
// gone and while the application object still exists (its end drops what
// is left unprocessed).
void deleteObjectsLeftForLater();

// Registers how to end threads of one's own that would otherwise be joined
// only by a static destructor, among the exit handlers; finishProcessThreads
// calls it first. Thread-safe.
void endThreadsBeforeExit(std::function<void()> stop);

// Ends the global thread pool's threads (waiting for the work queued on it)
// and those of `pools` (after the registered ends), and waits, for at most `limit`, until every pool
// thread has gone; then, for a moment, until no thread is left but the
// calling one and the desktop libraries' own. True when only the calling
// thread is left; otherwise the threads left are logged by name, with a
// warning for those still running that are not the libraries'. Call at
// the end of main, after the application object and everything that starts
// threads are gone.
bool finishProcessThreads(std::chrono::milliseconds limit = std::chrono::seconds(10),
                          std::initializer_list<QThreadPool *> pools = {});

} // namespace corvida
