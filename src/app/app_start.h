#pragma once

#include <memory>

namespace corvida {

class RestartWidget;

// The application's start once the QApplication exists: takes the
// single-instance lock, clears dead downloads and shows the main window full
// screen. Returns nothing when another instance already runs.
std::unique_ptr<RestartWidget> startCorvidaWindow();

} // namespace corvida
