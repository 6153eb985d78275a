#!/usr/bin/env bash
# Runs the page tests that hand typed text (passwords, names, keys) to
# coroutines under valgrind's memcheck, on the test executables the ordinary
# build made (build/, or $CORVIDA_BUILD_DIR). A use of freed memory or an
# invalid write fails the run. These are the faults a wrong coroutine
# temporary causes: the text is typed into a field, so its buffer is shared
# and reference-counted, and a reference lost on the way frees it under the
# field. Leaks are left to scripts/sanitize.sh. These tests need no
# suppressions: Qt's offscreen platform, fontconfig and D-Bus report nothing.
# MEMCHECK_FILTER replaces the gtest filter (e.g. to run one test).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_BUILD_DIR:-$root/build}"

# The typed sign-in and registration of every role, and the teacher's PIN
# gate, which passes typed PINs on. The account dialogs are left to
# scripts/sanitize.sh: they hash passwords at full strength on a worker,
# which under valgrind outlasts every wait of theirs.
filter="${MEMCHECK_FILTER:-*/WelcomeTypedSignInTest.*:TeacherPinGateTest.*}"
echo "memcheck: test_ui --gtest_filter=$filter"
bash "$root/scripts/test_session.sh" \
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=no --track-origins=no --num-callers=30 \
    "$build/tests/test_ui" --gtest_filter="$filter" --gtest_brief=1

# The application's own start and quit, with a message typed into a chat
# whose reply is still streaming, and with a spoken question still being
# transcribed: the pages, the coroutines waiting on them and the services end
# at the quit, and what resumes at the quit must find what it touches alive.
# (The second starts a sound server through Qt's process launcher, whose one
# report tests/sanitizers/valgrind.supp names.)
# (PCRE2's JIT code, which QRegularExpression uses, reads memory memcheck
# takes for uninitialised: the JIT is off here.)
if [ -z "${MEMCHECK_FILTER:-}" ]; then
  report="$(mktemp)"
  trap 'rm -f "$report"' EXIT
  for quit in WhileATurnStreams WhileSpeechIsTranscribedByTheWindowsClose; do
    test="Quits/AppExitChild.DISABLED_Quit/$quit"
    echo "memcheck: test_app --gtest_filter=$test"
    bash "$root/scripts/test_session.sh" env QT_ENABLE_REGEXP_JIT=0 CORVIDA_THREADS_AT_EXIT_REPORT="$report" \
      valgrind --tool=memcheck --error-exitcode=99 --leak-check=no --track-origins=no --num-callers=30 \
        --suppressions="$root/tests/sanitizers/valgrind.supp" "$build/tests/test_app" --gtest_also_run_disabled_tests --gtest_filter="$test" --gtest_brief=1
  done
fi
