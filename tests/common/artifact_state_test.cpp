#include "common/artifact_state.h"
#include "common/hashing.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <map>

using namespace corvida;

namespace {

// The digest computed from scratch over `artifacts`.
QString fullDigest(const std::map<QString, QString> &artifacts)
{
    std::vector<ArtifactStateEntry> entries;
    for (const auto &[id, sha] : artifacts) {
        entries.push_back({id, sha});
    }
    return artifactState2Digest(std::move(entries));
}

} // namespace

// Random adds, replacements and deletions, a few at a time as upload batches
// make them, against a full recomputation after every batch. The ids include
// characters whose UTF-16 order differs from their UTF-8 order, and the sets
// grow well past the points where hash states are kept.
TEST(ArtifactStateDigest, EqualsAFullRecomputationAfterEveryBatchOfChanges)
{
    struct Case {
        const char *name;
        bool inIdOrder; // new ids arrive in ascending order, as an upload sends them
        int batches;
        int perBatch;
    };
    const QStringList keyHeads{QStringLiteral("a"), QStringLiteral("\U0001F600"), QStringLiteral("\uFF61"),
                               QStringLiteral("1.1"), QString()};
    for (const Case &c : {Case{"growing in id order", true, 120, 16}, Case{"anywhere", false, 120, 16},
                          Case{"one at a time", false, 400, 1}}) {
        SCOPED_TRACE(c.name);
        QRandomGenerator random(57);
        std::map<QString, QString> expected;
        ArtifactStateDigest digest;
        int next = 0;
        for (int batch = 0; batch < c.batches; ++batch) {
            for (int change = 0; change < c.perBatch; ++change) {
                const int pick = int(random.bounded(10));
                if (pick < 6 || expected.empty()) {
                    const int number = c.inIdOrder ? next++ : int(random.bounded(4000));
                    const QString head = c.inIdOrder ? QString() : keyHeads[number % keyHeads.size()];
                    const QString id =
                        QStringLiteral("student_kp:7:3:%1%2").arg(head).arg(number, 5, 10, QLatin1Char('0'));
                    const QString sha = sha256Hex(QString::number(random.generate()));
                    expected[id] = sha;
                    digest.set(id, sha);
                    continue;
                }
                auto existing = expected.begin();
                std::advance(existing, random.bounded(int(expected.size())));
                if (pick < 8) {
                    existing->second = sha256Hex(existing->second);
                    digest.set(existing->first, existing->second);
                } else {
                    digest.remove(existing->first);
                    expected.erase(existing);
                }
            }
            ASSERT_EQ(digest.digest(), fullDigest(expected)) << "after batch " << batch;
        }
        EXPECT_EQ(digest.size(), expected.size());
    }
}

TEST(ArtifactStateDigest, StartsFromAListAndIgnoresChangesThatChangeNothing)
{
    const std::vector<ArtifactStateEntry> entries{{QStringLiteral("b"), QStringLiteral("2")},
                                                  {QStringLiteral("a"), QStringLiteral("1")}};
    ArtifactStateDigest digest(entries);
    EXPECT_EQ(digest.digest(), artifactState2Digest(entries));
    digest.set(QStringLiteral("a"), QStringLiteral("1"));
    digest.remove(QStringLiteral("missing"));
    EXPECT_EQ(digest.digest(), artifactState2Digest(entries));
    digest.remove(QStringLiteral("a"));
    digest.remove(QStringLiteral("b"));
    EXPECT_EQ(digest.digest(), artifactState2Digest({}));
}
