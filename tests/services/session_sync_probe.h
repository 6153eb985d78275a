#pragma once

// Reaches SessionSyncService's private steps, for the tests that need a
// single step or an arranged manifest, and for the apply benchmark.

#include "services/sync/session_sync_service.h"

#include <chrono>
#include <functional>
#include <vector>

namespace corvida {

// Reaches the service's private steps for the tests that need a single step
// or an arranged manifest.
class SessionSyncServiceProbe {
public:
    explicit SessionSyncServiceProbe(SessionSyncService &service) : m_service(service) {}

    QCoro::Task<StudentKpArtifactManifest> upload(StudentKpArtifactManifest manifest, SyncProgressCallback onProgress,
                                                  std::vector<ArtifactState1Item> serverItems, SyncRunStats *stats)
    {
        const qint64 remote = manifest.remoteUserId;
        return m_service.uploadLocalChanges(std::move(manifest), std::move(onProgress), remote,
                                            std::move(serverItems), stats);
    }

    QCoro::Task<StudentKpArtifactManifest> download(User user, StudentKpArtifactManifest manifest,
                                                    SyncProgressCallback onProgress,
                                                    std::vector<ArtifactState1Item> serverItems, SyncRunStats *stats)
    {
        const qint64 remote = user.remoteUserId.value_or(0);
        return m_service.applyServerDownloads(std::move(user), std::move(manifest), std::move(onProgress), remote,
                                              std::move(serverItems), stats);
    }

    // The chunked apply of artifacts already in hand, for the benchmark.
    StudentKpArtifactManifest applyInHand(const User &user, const std::vector<ArtifactState1Item> &items,
                                          const std::vector<DownloadedArtifact> &artifacts,
                                          const StudentKpArtifactManifest &manifest,
                                          const std::function<void(std::size_t chunkSize)> &onChunk)
    {
        std::vector<SessionSyncService::DownloadCandidate> candidates;
        for (std::size_t i = 0; i < items.size(); ++i) {
            candidates.push_back({items[i], artifacts[i]});
        }
        return m_service.applyDownloadedArtifactInChunks(
            user, candidates, manifest,
            [&onChunk](const std::vector<DownloadedArtifact> &chunk, qint64) { onChunk(chunk.size()); },
            user.remoteUserId.value_or(0), std::nullopt);
    }

    // How long after it was sent an upload batch's answer may come before
    // the batch counts as crawling.
    void setCrawlingBatch(std::chrono::milliseconds after) { m_service.m_crawlingBatch = after; }

    // Holds the running flag as a run in flight does, until releaseRun.
    SharedResult<SyncRunStats> holdRun() { return m_service.beginRun(); }
    void releaseRun(SharedResult<SyncRunStats> run) { m_service.endRun(std::move(run), {}, nullptr); }

private:
    SessionSyncService &m_service;
};

} // namespace corvida
