#pragma once

// The application's own icons: Google's Material Design icons in their
// filled style, taken at build time from the npm package
// @material-design-icons/svg (Apache-2.0, licence bundled beside them as
// ":/icons/LICENSE") and compiled in as ":/icons/<file>.svg". Each icon is
// drawn from its SVG at the size and device pixel ratio asked for, in the
// colour its caller gives; a disabled button shows it faded.

#include <QColor>
#include <QIcon>
#include <QString>

namespace corvida {

// Every icon the application shows: its name here and the package's file
// name. The build reads this list (app_icons.cmake) and bundles exactly
// these files, so a new icon is added on this list alone.
#define CORVIDA_APP_ICONS(X)                          \
    X(Add, "add")                                     \
    X(ArrowBack, "arrow_back")                        \
    X(ArrowForward, "arrow_forward")                  \
    X(ChevronRight, "chevron_right")                  \
    X(Circle, "circle")                               \
    X(CircleOutline, "radio_button_unchecked")        \
    X(Close, "close")                                 \
    X(CloudDownload, "cloud_download")                \
    X(CloudUpload, "cloud_upload")                    \
    X(ContentCopy, "content_copy")                    \
    X(Delete, "delete")                               \
    X(DeleteOutline, "delete_outline")                \
    X(Edit, "edit")                                   \
    X(ErrorOutline, "error_outline")                  \
    X(ExpandMore, "expand_more")                      \
    X(History, "history")                             \
    X(Info, "info")                                   \
    X(Language, "language")                           \
    X(Logout, "logout")                               \
    X(Mic, "mic")                                     \
    X(Pause, "pause")                                 \
    X(PlayArrow, "play_arrow")                        \
    X(Refresh, "refresh")                             \
    X(Search, "search")                               \
    X(Send, "send")                                   \
    X(Settings, "settings")                           \
    X(Stop, "stop")                                   \
    X(Store, "store")

enum class AppIcon {
#define CORVIDA_APP_ICON_ENUM(name, file) name,
    CORVIDA_APP_ICONS(CORVIDA_APP_ICON_ENUM)
#undef CORVIDA_APP_ICON_ENUM
};

// The icon's resource path (":/icons/<file>.svg").
QString appIconPath(AppIcon icon);
// The icon in `colour`; null when its resource is missing.
QIcon appIcon(AppIcon icon, const QColor &colour);

} // namespace corvida
