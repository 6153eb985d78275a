#include "platform/audio_player.h"

namespace corvida {

void AudioPlayer::reportState(bool playing, AudioProcessingState state)
{
    if (playing == m_reportedPlaying && state == m_reportedState) {
        return;
    }
    const bool stateChanged = state != m_reportedState;
    m_reportedPlaying = playing;
    m_reportedState = state;
    if (stateChanged) {
        emit processingStateChanged(state);
    }
    emit playerStateChanged(playing, state);
}

} // namespace corvida
