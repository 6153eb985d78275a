#pragma once

// Only one instance per user: an exclusive, non-blocking lock on
// "corvida.lock" in the user's own runtime folder, held by an open handle
// until the process ends (the system drops it then, so a file left by an
// ended process never blocks). The folder is private to the user and the
// file is opened without following links, so another user cannot block the
// start and a planted link cannot redirect the open.

#include <QString>

namespace corvida {

class SingleInstanceService {
public:
    static constexpr const char *kLockName = "corvida";

    // An empty folder means QStandardPaths::RuntimeLocation.
    explicit SingleInstanceService(QString folder = {});
    ~SingleInstanceService();
    SingleInstanceService(const SingleInstanceService &) = delete;
    SingleInstanceService &operator=(const SingleInstanceService &) = delete;

    // True when this process now holds the lock; false when another holds
    // it or the file cannot be opened. Never throws.
    bool acquire() noexcept;
    bool held() const { return m_fd >= 0; }
    QString lockFilePath() const;

    // The process-wide instance of the entry point.
    static SingleInstanceService &instance();

private:
    QString m_folder;
    int m_fd = -1;
};

} // namespace corvida
