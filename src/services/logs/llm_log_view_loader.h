#pragma once

// What the LLM log viewer shows of the two LLM logs for the signed-in user:
// the recorded calls of the database and the lines of the JSON-lines log,
// decrypted and merged into one entry per call, and those entries filed by
// teacher, student and local date.

#include "services/logs/llm_log_view_data.h"

#include <QCoroTask>
#include <QDate>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;
class LlmLogRepository;
class LogCryptoService;

// Who looks: the signed-in user's local id and role.
struct LlmLogViewer {
    qint64 userId = 0;
    QString role;
};

class LlmLogViewLoader {
public:
    LlmLogViewLoader(std::shared_ptr<AppDatabase> database, std::shared_ptr<LlmLogRepository> log,
                     LogCryptoService &crypto);

    // The entries that concern the viewer, newest first; none without a
    // viewer. A teacher sees the recorded calls with their teacher id, a
    // student those with their student id, anyone else none; the log lines
    // are those the log repository gives the signed-in user. Names come from
    // the users table (blank names count as none). A recorded call that does
    // not decrypt for the viewer (another user's, an older password's, a
    // damaged value) is left out. Throws when either source cannot be read
    // or when no log key is active. The loader may go away while it runs.
    QCoro::Task<std::vector<LlmLogViewEntry>> loadEntries(std::optional<LlmLogViewer> viewer) const;

private:
    static QCoro::Task<std::vector<LlmLogViewEntry>> load(std::shared_ptr<AppDatabase> database,
                                                         std::shared_ptr<LlmLogRepository> log,
                                                         LogCryptoService *crypto, std::optional<LlmLogViewer> viewer);

    std::shared_ptr<AppDatabase> m_database;
    std::shared_ptr<LlmLogRepository> m_log;
    LogCryptoService &m_crypto;
};

// The teacher or student an entry is filed under: a name, else an id, else
// nobody. A teacher is named whenever a name is known; a student only when
// the entry has a student id (an entry without one is filed as having none).
struct LlmLogParty {
    enum class Kind { Named, Numbered, Missing };
    Kind kind = Kind::Missing;
    QString name{};
    qint64 id = 0;

    bool operator==(const LlmLogParty &) const = default;
};
LlmLogParty llmLogTeacherParty(const LlmLogViewEntry &entry);
LlmLogParty llmLogStudentParty(const LlmLogViewEntry &entry);

// Entries (indexes into the list given) of one local date.
struct LlmLogDateSection {
    QDate date;
    std::vector<std::size_t> entries;
};
struct LlmLogStudentSection {
    LlmLogParty student;
    std::vector<LlmLogDateSection> dates;
};
struct LlmLogTeacherSection {
    LlmLogParty teacher;
    std::vector<LlmLogStudentSection> students;
};

// Teacher, then student, then the local date of the entry's time; every
// level in the order its first entry comes (entries newest first give each
// level ordered by its newest entry).
std::vector<LlmLogTeacherSection> groupLlmLogViewEntries(const std::vector<LlmLogViewEntry> &entries);

} // namespace corvida
