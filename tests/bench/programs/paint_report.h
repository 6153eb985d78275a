#pragma once

// The start-up benchmark's programs report a moment when the paint that
// reached it is on the X server, not when a widget's paint event starts: the
// window's backing store is flushed right after the paint events of the same
// pass, so the report waits for the next turn of the event loop and then for
// a round trip to the server, which answers only after it has handled every
// request sent before (the image of the flushed paint among them).
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <iostream>

namespace corvida::bench {

inline void reportOnceOnServer(const char *line, std::function<void()> then = {})
{
    QTimer::singleShot(0, qApp, [line, then = std::move(then)] {
        if (auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
            xcb_connection_t *connection = x11->connection();
            std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        }
        std::cout << line << std::endl;
        if (then) {
            then();
        }
    });
}

} // namespace corvida::bench
