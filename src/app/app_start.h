#pragma once

#include <memory>

namespace corvida {

class RestartWidget;

// The application's start once the QApplication exists: takes the
// single-instance lock, clears dead downloads and shows the main window full
// screen. Returns nothing when another instance already runs.
std::unique_ptr<RestartWidget> startCorvidaWindow();

// Runs the application's event loop until the application quits, then ends
// what the window started, whole: its pages go, every coroutine still
// waiting runs to its end while queued work can still reach it (so the
// services it holds are freed, in their order, by their last holder), and
// what was handed to deleteLater() is deleted, network managers and their
// threads among it. Returns the event loop's exit code.
int runCorvidaWindow(std::unique_ptr<RestartWidget> window);

} // namespace corvida
