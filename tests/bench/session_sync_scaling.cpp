// Session sync of N student artifacts from one device of a student through
// the in-process server to the student's fresh second device (A builds and
// uploads, B downloads and applies: each device's first sync, as a student
// meets it), for N = 500, 1,000, 5,000 and 20,000.
// Goals:
// - at N = 5,000 at most 1.5x the floor of the same work, taken back to
//   back with it (required_work_floor.h and requiredWorkMs below): A reads
//   the student's sessions and messages from its database in one query,
//   writes each scope's payload as JSON into a stored zip, hashes it and
//   writes it to a file of its own, and sends them in batches over one
//   keep-alive connection; the server hashes each, writes it to a file of
//   its own and records it in its index; B fetches them all, hashes each,
//   checks each payload's CRC, parses it and inserts its sessions and
//   messages into its database in one transaction, and writes the
//   artifacts to one pack and its manifest;
// - the cost per artifact flat as N grows: at 5,000 within 1.3x of that at
//   1,000, and at 20,000 within 1.3x of that at 5,000. (A run of 100 is not
//   a baseline: its share of a run's fixed cost would flatter the growth.)
// Each ratio is the median of the rounds' own ratios, every round timing
// both of its sides back to back, so that load on a shared machine bears
// on both alike. A raw POST and GET of the same bytes is printed beside.
#include "raw_transfer.h"
#include "required_work_floor.h"
#include "services/session_sync_fixture.h"

#include <QElapsedTimer>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <iostream>

using namespace corvida;
using namespace corvida::test;

namespace {

constexpr int kRounds = 3;
// As many artifacts as one upload of the session sync carries.
constexpr int kFloorBatch = 16;

struct Measured {
    double syncMs = 0;
    double floorMs = 0;
    double rawMs = 0;
};

// A tutoring exchange of ordinary length (~2 KB a message).
QString exchangeText(int scope)
{
    return QStringLiteral("Question %1: ").arg(scope)
        + QStringLiteral("Why does a fraction with a larger denominator name a smaller part of the whole? ")
              .repeated(24);
}

// The floor's own pieces: a JSON text written by hand, a stored zip of one
// entry, and a database connection with the app's journal settings.
namespace floor {

void appendJsonString(std::string &out, const char *text, int size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    out += '"';
    for (int i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        } else {
            out += char(c);
        }
    }
    out += '"';
}

// `"key":value,` for a text column, nothing for a null one.
void appendField(std::string &out, const char *key, sqlite3_stmt *row, int column)
{
    if (sqlite3_column_type(row, column) == SQLITE_NULL) {
        return;
    }
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(row, column));
    out += '"';
    out += key;
    out += "\":";
    appendJsonString(out, text, sqlite3_column_bytes(row, column));
    out += ',';
}

void put16(QByteArray &out, unsigned value)
{
    out.append(char(value & 0xff)).append(char((value >> 8) & 0xff));
}
void put32(QByteArray &out, unsigned long value)
{
    put16(out, unsigned(value & 0xffff));
    put16(out, unsigned((value >> 16) & 0xffff));
}

QByteArray storedZip(std::string_view name, const std::string &data)
{
    const unsigned long crc = crc32(0, reinterpret_cast<const Bytef *>(data.data()), uInt(data.size()));
    QByteArray zip;
    zip.reserve(qsizetype(data.size() + 2 * name.size() + 100));
    const auto common = [&] {
        put16(zip, 20);
        put16(zip, 0);
        put16(zip, 0);
        put32(zip, 0);
        put32(zip, crc);
        put32(zip, data.size());
        put32(zip, data.size());
        put16(zip, unsigned(name.size()));
        put16(zip, 0);
    };
    put32(zip, 0x04034b50);
    common();
    zip.append(name.data(), qsizetype(name.size())).append(data.data(), qsizetype(data.size()));
    const auto directory = zip.size();
    put32(zip, 0x02014b50);
    put16(zip, 20);
    common();
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0);
    put32(zip, 0);
    put32(zip, 0);
    zip.append(name.data(), qsizetype(name.size()));
    const auto directoryEnd = zip.size();
    put32(zip, 0x06054b50);
    put32(zip, 0);
    put16(zip, 1);
    put16(zip, 1);
    put32(zip, unsigned(directoryEnd - directory));
    put32(zip, unsigned(directory));
    put16(zip, 0);
    return zip;
}

unsigned read16(const char *at)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(at);
    return unsigned(bytes[0]) | unsigned(bytes[1]) << 8;
}
unsigned long read32(const char *at)
{
    return read16(at) | (unsigned long)(read16(at + 2)) << 16;
}

// The bytes of a stored zip's first entry, checked against its CRC; empty
// when the zip is not one.
std::string_view firstEntry(const char *zip, std::size_t size)
{
    if (size < 30 || read32(zip) != 0x04034b50) {
        return {};
    }
    const std::size_t length = read32(zip + 22);
    const std::size_t at = 30 + read16(zip + 26) + read16(zip + 28);
    if (at + length > size ||
        crc32(0, reinterpret_cast<const Bytef *>(zip + at), uInt(length)) != read32(zip + 14)) {
        return {};
    }
    return {zip + at, length};
}

class Connection {
public:
    explicit Connection(const QString &path)
    {
        sqlite3_open(path.toStdString().c_str(), &m_db);
        execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
    }
    ~Connection()
    {
        for (sqlite3_stmt *statement : m_statements) {
            sqlite3_finalize(statement);
        }
        sqlite3_close(m_db);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool execute(const char *sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3_stmt *prepare(const char *sql)
    {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr);
        m_statements.push_back(statement);
        return statement;
    }
    sqlite3_int64 lastId() const { return sqlite3_last_insert_rowid(m_db); }

private:
    sqlite3 *m_db = nullptr;
    std::vector<sqlite3_stmt *> m_statements;
};

struct Artifact {
    std::string name;
    QByteArray bytes;
};

// Device A: every scope of the student's sessions built into its artifact
// and written to `folder`, with a manifest of them.
std::vector<Artifact> buildArtifacts(const QString &database, qint64 studentId, const std::string &folder)
{
    Connection a(database);
    sqlite3_stmt *rows = a.prepare(
        "SELECT s.course_version_id, s.kp_key, s.id, s.sync_id, s.title, s.started_at, s.ended_at,"
        " s.summary_text, s.control_state_json, s.control_state_updated_at, s.evidence_state_json,"
        " s.evidence_state_updated_at, s.sync_updated_at,"
        " m.role, m.content, m.raw_content, m.parsed_json, m.action, m.created_at"
        " FROM chat_sessions s LEFT JOIN chat_messages m ON m.session_id = s.id"
        " WHERE s.student_id = ? ORDER BY s.course_version_id, s.kp_key, s.sync_id, s.id, m.id");
    sqlite3_bind_int64(rows, 1, studentId);
    std::vector<Artifact> artifacts;
    std::string manifest;
    std::string payload;
    sqlite3_int64 course = -1;
    std::string key;
    sqlite3_int64 session = -1;
    const auto finishSession = [&] {
        if (session >= 0) {
            payload.back() = ']'; // over the last message's comma
            payload += "},";
        }
    };
    const auto finishArtifact = [&] {
        if (payload.empty()) {
            return;
        }
        finishSession();
        payload.back() = ']';
        payload += '}';
        Artifact artifact{std::to_string(artifacts.size()) + ".zip", storedZip("payload.json", payload)};
        const floorwork::Digest digest = floorwork::sha256Of(artifact.bytes.constData(), std::size_t(artifact.bytes.size()));
        EXPECT_TRUE(floorwork::writeFile(folder + '/' + artifact.name, artifact.bytes.constData(),
                                         std::size_t(artifact.bytes.size())));
        manifest += artifact.name + ' ' + floorwork::hexOf(digest) + ' ' + std::to_string(artifact.bytes.size()) + '\n';
        artifacts.push_back(std::move(artifact));
        payload.clear();
    };
    while (sqlite3_step(rows) == SQLITE_ROW) {
        const sqlite3_int64 rowCourse = sqlite3_column_int64(rows, 0);
        const auto *rowKey = reinterpret_cast<const char *>(sqlite3_column_text(rows, 1));
        if (rowCourse != course || key != rowKey) {
            finishArtifact();
            course = rowCourse;
            key = rowKey;
            session = -1;
            payload += "{\"course_version_id\":" + std::to_string(course) + ",\"kp_key\":";
            appendJsonString(payload, key.data(), int(key.size()));
            payload += ",\"sessions\":[";
        }
        if (sqlite3_column_int64(rows, 2) != session) {
            finishSession();
            session = sqlite3_column_int64(rows, 2);
            payload += '{';
            static constexpr const char *kSessionKeys[] = {
                "session_sync_id", "session_title", "started_at", "ended_at", "summary_text",
                "control_state_json", "control_state_updated_at", "evidence_state_json",
                "evidence_state_updated_at", "updated_at"};
            for (int i = 0; i < 10; ++i) {
                appendField(payload, kSessionKeys[i], rows, 3 + i);
            }
            payload += "\"messages\":[";
        }
        if (sqlite3_column_type(rows, 13) != SQLITE_NULL) {
            payload += '{';
            static constexpr const char *kMessageKeys[] = {"role", "content", "raw_content", "parsed_json",
                                                          "action", "created_at"};
            for (int i = 0; i < 6; ++i) {
                appendField(payload, kMessageKeys[i], rows, 13 + i);
            }
            payload.back() = '}';
            payload += ',';
        }
    }
    finishArtifact();
    EXPECT_TRUE(floorwork::writeFile(folder + "/manifest", manifest.data(), manifest.size()));
    return artifacts;
}

// Device B: one fetched artifact's sessions and messages inserted.
class Applier {
public:
    Applier(const QString &database, qint64 studentId, qint64 courseVersionId)
        : m_b(database), m_studentId(studentId), m_courseVersionId(courseVersionId)
    {
        m_session = m_b.prepare(
            "INSERT INTO chat_sessions (student_id, course_version_id, kp_key, title, started_at, ended_at,"
            " summary_text, control_state_json, control_state_updated_at, evidence_state_json,"
            " evidence_state_updated_at, sync_id, sync_updated_at, sync_uploaded_at)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        m_message = m_b.prepare("INSERT INTO chat_messages (session_id, role, content, raw_content, parsed_json,"
                                " action, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    }
    bool begin() { return m_b.execute("BEGIN"); }
    bool commit() { return m_b.execute("COMMIT"); }

    bool apply(const char *zip, std::size_t size)
    {
        const std::string_view entry = firstEntry(zip, size);
        const nlohmann::json payload = nlohmann::json::parse(entry.begin(), entry.end(), nullptr, false);
        if (!payload.is_object()) {
            return false;
        }
        const std::string &key = payload["kp_key"].get_ref<const std::string &>();
        for (const nlohmann::json &session : payload["sessions"]) {
            sqlite3_bind_int64(m_session, 1, m_studentId);
            sqlite3_bind_int64(m_session, 2, m_courseVersionId);
            bindText(m_session, 3, key);
            int column = 4;
            for (const char *name : {"session_title", "started_at", "ended_at", "summary_text", "control_state_json",
                                     "control_state_updated_at", "evidence_state_json", "evidence_state_updated_at",
                                     "session_sync_id", "updated_at", "updated_at"}) {
                bindField(m_session, column++, session, name);
            }
            if (!step(m_session)) {
                return false;
            }
            const sqlite3_int64 id = m_b.lastId();
            for (const nlohmann::json &message : session["messages"]) {
                sqlite3_bind_int64(m_message, 1, id);
                column = 2;
                for (const char *name : {"role", "content", "raw_content", "parsed_json", "action", "created_at"}) {
                    bindField(m_message, column++, message, name);
                }
                if (!step(m_message)) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    static void bindText(sqlite3_stmt *statement, int column, const std::string &text)
    {
        sqlite3_bind_text(statement, column, text.data(), int(text.size()), SQLITE_TRANSIENT);
    }
    static void bindField(sqlite3_stmt *statement, int column, const nlohmann::json &object, const char *name)
    {
        const auto found = object.find(name);
        if (found == object.end() || !found->is_string()) {
            sqlite3_bind_null(statement, column);
        } else {
            bindText(statement, column, found->get_ref<const std::string &>());
        }
    }
    static bool step(sqlite3_stmt *statement)
    {
        const bool done = sqlite3_step(statement) == SQLITE_DONE;
        sqlite3_reset(statement);
        return done;
    }

    Connection m_b;
    qint64 m_studentId;
    qint64 m_courseVersionId;
    sqlite3_stmt *m_session = nullptr;
    sqlite3_stmt *m_message = nullptr;
};

} // namespace floor

// The floor of the same sync: device A's artifacts built from its database
// `aDatabase` (the student `studentId`'s), moved through the floor's server
// to device B, whose fresh database (the app's schema) takes them. In ms.
double requiredWorkMs(const QString &aDatabase, qint64 studentId, int expected, const QString &folder)
{
    const std::string a = (folder + QStringLiteral("/a")).toStdString();
    const std::string b = (folder + QStringLiteral("/b")).toStdString();
    const QString server = folder + QStringLiteral("/server");
    for (const QString &made : {QString::fromStdString(a), QString::fromStdString(b), server}) {
        EXPECT_TRUE(QDir().mkpath(made));
    }
    const QString bDatabase = folder + QStringLiteral("/b/corvida.db");
    AppDatabase::open({.locateFile = [bDatabase] { return bDatabase; }})->openNow();
    floor::Applier deviceBDatabase(bDatabase, 1, 1);
    // One connection carries both devices' requests: the floor's server
    // serves one connection at a time.
    RequiredWorkServer serverSide(server);
    RequiredWorkClient device(serverSide.port());
    const qsizetype room = qsizetype(expected) * 8 * 1024;
    serverSide.warmFor(room);
    device.warmFor(room);
    RequiredWorkClient &deviceA = device;
    RequiredWorkClient &deviceB = device;
    QByteArray pack;
    rawhttp::warm(pack, room);
    std::string manifest;

    QElapsedTimer timer;
    timer.start();
    const std::vector<floor::Artifact> artifacts = floor::buildArtifacts(aDatabase, studentId, a);
    std::vector<std::string> names;
    for (std::size_t start = 0; start < artifacts.size(); start += kFloorBatch) {
        deviceA.startBatch();
        for (std::size_t i = start; i < std::min(artifacts.size(), start + kFloorBatch); ++i) {
            deviceA.add(artifacts[i].name, artifacts[i].bytes.constData(), std::size_t(artifacts[i].bytes.size()));
            names.push_back(artifacts[i].name);
        }
        EXPECT_TRUE(deviceA.send());
    }
    pack.resize(0);
    bool applied = deviceBDatabase.begin();
    EXPECT_TRUE(deviceB.fetch(names, [&](const std::string &name, const char *data, std::size_t size) {
        applied = deviceBDatabase.apply(data, size) && applied;
        pack.append(data, qsizetype(size));
        manifest += name + ' ' + std::to_string(size) + '\n';
    }));
    applied = deviceBDatabase.commit() && applied;
    EXPECT_TRUE(floorwork::writeFile(b + "/pack", pack.constData(), std::size_t(pack.size())));
    EXPECT_TRUE(floorwork::writeFile(b + "/manifest", manifest.data(), manifest.size()));
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    EXPECT_TRUE(applied);
    EXPECT_EQ(int(artifacts.size()), expected);
    QDir(folder).removeRecursively();
    return ms;
}

Measured syncOf(int count, bool withFloor = true)
{
    SyncWorld world;
    const QString tag = QStringLiteral("%1-%2").arg(count).arg(QDateTime::currentMSecsSinceEpoch());
    SyncDevice a(world, world.student, QStringLiteral("a") + tag);
    const qint64 course = a.course(world.course);
    a.db().transaction([&] {
        for (int i = 0; i < count; ++i) {
            a.addSession(course, QStringLiteral("k%1").arg(i, 5, 10, QLatin1Char('0')), QStringLiteral("s%1").arg(i),
                         exchangeText(i));
        }
    });
    SyncDevice b(world, world.student, QStringLiteral("b") + tag);
    b.course(world.course);

    QElapsedTimer timer;
    timer.start();
    const SyncRunStats sent = a.syncNow();
    const double sendMs = double(timer.nsecsElapsed()) / 1e6;
    const SyncRunStats received = b.syncNow();
    Measured measured;
    measured.syncMs = double(timer.nsecsElapsed()) / 1e6;
    EXPECT_EQ(sent.uploadedCount(), count);
    EXPECT_EQ(received.downloadedCount(), count);
    EXPECT_EQ(b.sessionRows(), count);

    QByteArray bytes;
    const StudentKpArtifactManifest manifest = a.manifest();
    for (const StudentKpArtifactManifestItem &item : manifest.items) {
        bytes += a.store.readArtifactBytes(item, manifest.remoteUserId).value_or(QByteArray());
    }
    if (withFloor) {
        measured.floorMs = requiredWorkMs(a.db().filePath(), a.user.id, count, testRoot() + QStringLiteral("/floor") + tag);
    }
    RawTransferServer raw;
    measured.rawMs = raw.bestRoundTripMs(bytes);
    std::cout << count << " artifacts (" << bytes.size() / 1024 << " KiB): first syncs " << measured.syncMs
              << " ms (A " << sendMs << " ms, B " << measured.syncMs - sendMs << " ms), floor " << measured.floorMs
              << " ms, raw POST+GET " << measured.rawMs << " ms, " << measured.syncMs / count << " ms per artifact"
              << std::endl;
    return measured;
}

} // namespace

TEST(SessionSyncScalingBenchmark, SyncCostsLittleMoreThanItsFloorAndGrowsLinearly)
{
    // Warms up at full size: otherwise the first round's sync alone grows
    // the process's heap to that size, page by page, and the floor timed
    // right after it runs on the pages the sync has just faulted in.
    syncOf(5000, false);
    std::vector<double> vsFloor, growth5000, growth20000;
    Measured fiveThousand;
    for (int round = 0; round < kRounds; ++round) {
        syncOf(500, false); // printed: a small first sync as a student meets it
        const Measured thousand = syncOf(1000, false);
        fiveThousand = syncOf(5000);
        vsFloor.push_back(fiveThousand.syncMs / fiveThousand.floorMs);
        growth5000.push_back((fiveThousand.syncMs / 5000) / (thousand.syncMs / 1000));
    }
    // The largest run once, against the 5,000 run just before it.
    const Measured twentyThousand = syncOf(20000, false);
    growth20000.push_back((twentyThousand.syncMs / 20000) / (fiveThousand.syncMs / 5000));
    reportBenchmarkRatio("session_sync_5000_vs_floor", benchmarkMedian(vsFloor), 1.5);
    reportBenchmarkRatio("session_sync_per_artifact_5000_vs_1000", benchmarkMedian(growth5000), 1.3);
    reportBenchmarkRatio("session_sync_per_artifact_20000_vs_5000", benchmarkMedian(growth20000), 1.3);
}
