# The math renderer's script: esbuild bundles the entry module with MathJax
# from the repository's node_modules (installed by `npm ci`, which
# scripts/install-deps.sh runs) into one file, compiled into corvida_ui as the
# resource ":/math/markdown_math_mathjax.js".
set(CORVIDA_NODE_MODULES "${PROJECT_SOURCE_DIR}/node_modules")
set(CORVIDA_ESBUILD "${CORVIDA_NODE_MODULES}/.bin/esbuild")
if(NOT EXISTS "${CORVIDA_ESBUILD}" OR NOT EXISTS "${CORVIDA_NODE_MODULES}/mathjax-full/package.json")
  message(FATAL_ERROR
    "esbuild and mathjax-full are not installed in ${CORVIDA_NODE_MODULES}. "
    "Run scripts/install-deps.sh (or `npm ci` in ${PROJECT_SOURCE_DIR}) and configure again.")
endif()

set(CORVIDA_MATH_ENTRY "${CMAKE_CURRENT_LIST_DIR}/markdown_math_mathjax.js")
set(CORVIDA_MATH_BUNDLE_DIR "${CMAKE_CURRENT_BINARY_DIR}/math")
set(CORVIDA_MATH_BUNDLE "${CORVIDA_MATH_BUNDLE_DIR}/markdown_math_mathjax.js")
add_custom_command(
  OUTPUT "${CORVIDA_MATH_BUNDLE}"
  COMMAND "${CORVIDA_ESBUILD}" "${CORVIDA_MATH_ENTRY}" --bundle --format=iife --minify --target=es2016
          --log-level=warning "--banner:js=var globalThis = globalThis || this;"
          "--outfile=${CORVIDA_MATH_BUNDLE}"
  DEPENDS "${CORVIDA_MATH_ENTRY}" "${PROJECT_SOURCE_DIR}/package-lock.json"
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  COMMENT "Bundling MathJax for the math renderer"
  VERBATIM)
qt_add_resources(corvida_ui corvida_math
  PREFIX "/math"
  BASE "${CORVIDA_MATH_BUNDLE_DIR}"
  FILES "${CORVIDA_MATH_BUNDLE}")
