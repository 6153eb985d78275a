#pragma once

// Options for tests that build the application's own services: the given
// protected store and database file, with fake audio players and recorders
// so nothing reaches a sound device.

#include "state/app_services.h"
#include "support/fake_audio_player.h"
#include "support/fake_audio_recorder.h"

#include <QString>

#include <memory>

namespace corvida::test {

inline AppServicesOptions appServicesOptions(std::shared_ptr<ProtectedStore> store, const QString &databaseFile,
                                             FakeAudioBackend &audio)
{
    AppServicesOptions options;
    options.protectedStore = std::move(store);
    options.database.locateFile = [databaseFile] { return databaseFile; };
    options.audioPlayerFactory = audio.factory();
    options.audioRecorderFactory = [] { return std::make_unique<FakeAudioRecorder>(); };
    return options;
}

} // namespace corvida::test
