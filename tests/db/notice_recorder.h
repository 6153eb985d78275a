#pragma once

#include "db/app_database.h"

#include <vector>

namespace corvida::test {

// Installs a change hook that keeps every notice, and reads them back as
// lists of user ids.
class NoticeRecorder {
public:
    explicit NoticeRecorder(AppDatabase &db)
    {
        db.setOnSyncRelevantChange([this](const SyncRelevantChange &change) { notices.push_back(change); });
    }

    std::vector<std::vector<qint64>> userIds() const
    {
        std::vector<std::vector<qint64>> ids;
        for (const SyncRelevantChange &change : notices) {
            ids.push_back(change.userIds());
        }
        return ids;
    }

    std::vector<SyncRelevantChange> notices;
};

} // namespace corvida::test
