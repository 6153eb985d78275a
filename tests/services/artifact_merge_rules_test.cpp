// The three-way rules of student artifacts, without a store or a server.

#include "services/sync/artifact_merge_rules.h"

#include "bundle_test_support.h"

#include <gtest/gtest.h>

using namespace corvida;
using corvida::test::bundles::errorOf;

namespace {

const QString kChoice = QStringLiteral("choice");
const QString kDelete = QStringLiteral("delete");

// The server-side id 7 is the one that matters here: it matches the manifest made by empty(7) and
// the 7 inside the artifact id, while the local id 1 differs from it.
User roleUser(const QString &role)
{
    User user;
    user.id = 1;
    user.username = QStringLiteral("u");
    user.role = role;
    user.remoteUserId = 7;
    return user;
}

// The three-way decisions and the pending-conflict check, for hashes A, B, C.
TEST(ArtifactMergeRules, TheThreeWayRulesForAStudentAndATeacher)
{
    struct Case {
        const char *role;
        // No value means this device has no manifest item at all. An item with an empty base is
        // another case: a local copy that was never tied to a server version.
        std::optional<std::pair<QString, QString>> local; // sha, base
        bool deleted;
        std::optional<QString> server;
        // Compared only on rows with a server hash, because shouldDownload needs a server item to
        // judge.
        bool download;
        bool upload;
        QString check; // "" passes
    };
    const QString A = QStringLiteral("a"), B = QStringLiteral("b"), C = QStringLiteral("c"), none;
    // The base tells who moved. With local C on base A, a server still at A means only this device
    // changed, so the student uploads. A server at B means both changed, so the student must
    // choose. For a teacher the same C, A, B row downloads and raises no conflict. A live student
    // item whose base the server no longer holds needs a delete decision, while a deleted item
    // that is gone on the server too passes.
    const std::vector<Case> cases = {
        {"student", std::nullopt, false, B, true, false, {}},
        {"student", std::pair{A, A}, false, B, true, false, {}},
        {"student", std::pair{C, A}, false, A, false, true, {}},
        {"student", std::pair{C, A}, false, B, false, false, kChoice},
        {"student", std::pair{C, none}, false, B, false, false, kChoice},
        {"student", std::pair{A, A}, false, A, false, false, {}},
        {"student", std::pair{C, none}, false, std::nullopt, false, true, {}},
        {"student", std::pair{C, A}, false, std::nullopt, false, false, kDelete},
        {"student", std::pair{C, A}, true, B, false, false, kDelete},
        {"student", std::pair{C, A}, true, std::nullopt, false, false, {}},
        {"teacher", std::pair{C, A}, false, B, true, false, {}},
        {"teacher", std::pair{C, none}, false, B, true, false, {}},
        {"teacher", std::pair{C, C}, false, std::nullopt, false, false, {}},
    };
    const QString id = QStringLiteral("student_kp:7:3:1.1");
    for (const Case &c : cases) {
        const User user = roleUser(QString::fromLatin1(c.role));
        SCOPED_TRACE(std::string(c.role) + " local=" + (c.local ? c.local->first.toStdString() : "-") +
                     " base=" + (c.local ? c.local->second.toStdString() : "-") +
                     " server=" + (c.server ? c.server->toStdString() : "-") + (c.deleted ? " deleted" : ""));
        StudentKpArtifactManifest manifest = StudentKpArtifactManifest::empty(7);
        std::optional<StudentKpArtifactManifestItem> item;
        if (c.local) {
            item = StudentKpArtifactManifestItem{
                .artifactId = id, .sha256 = c.local->first, .baseSha256 = c.local->second, .deleted = c.deleted};
            manifest.items.insert(id, *item);
        }
        std::vector<ArtifactState1Item> serverItems;
        if (c.server) {
            ArtifactState1Item server;
            server.artifactId = id;
            // The leading space would make every hash look changed if the rules compared it raw;
            // the A, A, A row, where neither transfer is due, would then fail.
            server.sha256 = QStringLiteral(" ") + *c.server; // compared trimmed
            serverItems.push_back(server);
            EXPECT_EQ(ArtifactMergeRules(user).shouldDownload(item ? &*item : nullptr, server), c.download);
        }
        if (item) {
            // A null server item stands for an artifact the server does not list, which is how the
            // row with local C, no base and no server copy comes to expect an upload.
            EXPECT_EQ(ArtifactMergeRules::shouldUpload(*item, serverItems.empty() ? nullptr : &serverItems[0]),
                      c.upload && !c.deleted);
        }
        // errorOf turns the outcome into text, so passing and failing rows are compared alike; a
        // call that throws nothing yields "<no error>".
        const QString failure =
            errorOf([&] { ArtifactMergeRules(user).assertNoPendingConflicts(manifest, serverItems); });
        if (c.check.isEmpty()) {
            EXPECT_EQ(failure, "<no error>");
        } else if (c.check == kDelete) {
            EXPECT_EQ(failure, "Artifact conflict requires explicit delete resolution for " + id + ".");
        } else {
            // Both choice rows have a server hash, so the dereference holds. Local C, base A and
            // server B must read "(local=c base=a server=b)", with the server hash shown without
            // its padding.
            EXPECT_EQ(failure, QStringLiteral("Artifact conflict requires explicit user choice for %1 "
                                              "(local=%2 base=%3 server=%4).")
                                   .arg(id, c.local->first, c.local->second, *c.server));
        }
    }
}

// The base each live item is given from the server's list and the copies
// this device sent or applied without the manifest recording them, for
// hashes A, B, C (A the old base, B this device's copy, C the next change).
TEST(ArtifactMergeRules, TheBaseRecordedFromTheServerAndTheUnrecordedCopies)
{
    struct Case {
        const char *what;
        std::pair<QString, QString> local; // sha, base
        bool deleted;
        std::optional<QString> server;
        std::optional<QString> sent;
        std::optional<QString> applied;
        // The expected base after the call, whether it was rewritten or left as it was.
        QString base; // as recorded
    };
    const QString A = QStringLiteral("a"), B = QStringLiteral("b"), C = QStringLiteral("c"), none;
    // The rows fix an order of precedence. A server hash equal to the local copy wins, then the
    // applied copy, then a sent copy, which counts only if the server holds that same hash. For
    // local C, server A, sent A and applied B the base becomes B; for local C on base A, server A
    // and sent B nothing matches, so A stays. A deleted item is left alone even when all three
    // sources say B.
    const std::vector<Case> cases = {
        {"the server holds the local copy", {B, none}, false, B, std::nullopt, std::nullopt, B},
        {"the server holds the sent copy", {C, none}, false, B, B, std::nullopt, B},
        {"a stale base, the server holds the sent copy", {C, A}, false, B, B, std::nullopt, B},
        {"the sent copy never arrived", {C, A}, false, A, B, std::nullopt, A},
        {"another device changed it since", {C, none}, false, A, B, std::nullopt, none},
        {"the applied copy, whatever the server holds", {C, A}, false, A, std::nullopt, B, B},
        {"the applied copy, the server holding none", {C, none}, false, std::nullopt, std::nullopt, B, B},
        {"the applied copy came after the sent one", {C, none}, false, A, A, B, B},
        {"the local copy on the server comes first", {C, none}, false, C, std::nullopt, B, C},
        {"a deletion mark keeps its base", {B, A}, true, B, B, B, A},
    };
    const QString id = QStringLiteral("student_kp:7:3:1.1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StudentKpArtifactManifestItems items;
        items.insert(id, {.artifactId = id, .sha256 = c.local.first, .baseSha256 = c.local.second, .deleted = c.deleted});
        std::vector<ArtifactState1Item> serverItems;
        if (c.server) {
            ArtifactState1Item server;
            server.artifactId = id;
            server.sha256 = *c.server;
            serverItems.push_back(server);
        }
        UnrecordedCopies unrecorded;
        if (c.sent) {
            unrecorded.sent.insert(id, *c.sent);
        }
        if (c.applied) {
            unrecorded.applied.insert(id, *c.applied);
        }
        // The items are edited in place and the result says whether a base changed. With one item
        // per row that is the same as the expected base differing from the starting one; the rows
        // where A or no base stays expect false.
        EXPECT_EQ(ArtifactMergeRules::recordCopiesInStep(items, serverItems, unrecorded), c.base != c.local.second);
        EXPECT_EQ(items.value(id).baseSha256.toStdString(), c.base.toStdString());
    }
}

} // namespace
