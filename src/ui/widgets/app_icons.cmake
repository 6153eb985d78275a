# The application's icons: exactly the SVG files that app_icons.h lists,
# copied from the Material Design icons package in the repository's
# node_modules (installed by `npm ci`, which scripts/install-deps.sh runs)
# together with the package's licence, and compiled into corvida_ui as the
# resources ":/icons/<file>.svg" and ":/icons/LICENSE".
set(CORVIDA_ICON_PACKAGE "${PROJECT_SOURCE_DIR}/node_modules/@material-design-icons/svg")
if(NOT EXISTS "${CORVIDA_ICON_PACKAGE}/package.json")
  message(FATAL_ERROR
    "@material-design-icons/svg is not installed in ${PROJECT_SOURCE_DIR}/node_modules. "
    "Run scripts/install-deps.sh (or `npm ci` in ${PROJECT_SOURCE_DIR}) and configure again.")
endif()

set(CORVIDA_ICON_LIST "${CMAKE_CURRENT_LIST_DIR}/app_icons.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CORVIDA_ICON_LIST}")
file(READ "${CORVIDA_ICON_LIST}" icon_header)
string(REGEX MATCHALL "X\\([A-Za-z]+, \"[a-z0-9_]+\"\\)" icon_entries "${icon_header}")
if(NOT icon_entries)
  message(FATAL_ERROR "No icons listed in ${CORVIDA_ICON_LIST}.")
endif()

# configure_file re-runs the configuration when a copied file changes, as
# it does when `npm ci` installs another version of the package.
set(CORVIDA_ICON_DIR "${CMAKE_CURRENT_BINARY_DIR}/icons")
set(icon_files "${CORVIDA_ICON_DIR}/LICENSE")
configure_file("${CORVIDA_ICON_PACKAGE}/LICENSE" "${CORVIDA_ICON_DIR}/LICENSE" COPYONLY)
foreach(entry IN LISTS icon_entries)
  string(REGEX REPLACE "^X\\([A-Za-z]+, \"([a-z0-9_]+)\"\\)$" "\\1" icon "${entry}")
  set(source "${CORVIDA_ICON_PACKAGE}/filled/${icon}.svg")
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "The icon \"${icon}\" listed in ${CORVIDA_ICON_LIST} is not in ${CORVIDA_ICON_PACKAGE}/filled.")
  endif()
  configure_file("${source}" "${CORVIDA_ICON_DIR}/${icon}.svg" COPYONLY)
  list(APPEND icon_files "${CORVIDA_ICON_DIR}/${icon}.svg")
endforeach()
qt_add_resources(corvida_ui corvida_icons
  PREFIX "/icons"
  BASE "${CORVIDA_ICON_DIR}"
  FILES ${icon_files})
