# Precompiled headers: the standard, Qt, QCoro and JSON headers that nearly
# every source file parses are compiled once per build and reused.
#
# Only third-party and standard headers go in here, never one of ours: each
# layer compiles against its own include root so that an upward include is a
# missing file, and a header of ours in a precompiled header would be visible
# to every layer. Turn them off with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON to
# check that every file includes what it uses.
#
# GCC loads a precompiled header only when the macros it depends on and the
# code-generation flags match, and otherwise parses the headers as text again;
# CMake adds -Winvalid-pch, so that slowdown shows as a warning.

set(CORVIDA_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <optional> <string> <string_view>
  <utility> <vector>
  <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QList> <QObject>
  <QPointer> <QRegularExpression> <QSet> <QString> <QStringList> <QUrl>
  <QNetworkAccessManager> <QNetworkReply> <QNetworkRequest>
  <QCoroTask>
  <nlohmann/json.hpp>)

# Tests add the test framework to the same set.
set(CORVIDA_TEST_PCH_HEADERS ${CORVIDA_PCH_HEADERS} <gtest/gtest.h>)

# The library set, built once by corvida_common (the first library every
# other one waits for) and reused by the layers, the application and the
# server, which all compile with the same flags.
function(corvida_use_library_pch target)
  if(target STREQUAL "corvida_common")
    target_precompile_headers(${target} PRIVATE ${CORVIDA_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM corvida_common)
  endif()
endfunction()

# The test set, built once by corvida_test_support and reused by every test
# and benchmark executable.
function(corvida_use_test_pch target)
  if(target STREQUAL "corvida_test_support")
    target_precompile_headers(${target} PRIVATE ${CORVIDA_TEST_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM corvida_test_support)
  endif()
endfunction()
