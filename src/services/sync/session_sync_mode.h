#pragma once

namespace corvida {

// What an on-demand session sync run may move: both ways, or one way only.
enum class SessionSyncMode { full, uploadOnly, downloadOnly };

} // namespace corvida
