#pragma once

// Which threads a process still has when its exit handlers begin (OpenSSL's
// clean-up, the destructors of globals), for tests that the work of a test
// leaves none of its own running then. The work runs as a disabled test of
// the same executable in a child process, which reports the names of its
// threads other than the main one at the start of its exit handlers.
//
//   TEST(Area, DISABLED_MakesACall) { test::reportThreadsAtExit(); ... the work ... }
//   TEST(Area, AfterACallOnlyTheMainThreadIsLeftAtExit)
//   {
//       EXPECT_EQ(test::threadsLeftAtExitOf("Area.DISABLED_MakesACall"), QStringList());
//   }

#include <QString>
#include <QStringList>

namespace corvida::test {

// In the child: reports its threads at the start of its exit handlers to
// the parent (registered after Qt's and OpenSSL's handlers, so it runs
// before them). Fails the test when the process was not started by
// threadsLeftAtExitOf.
void reportThreadsAtExit();

// Runs the disabled test `name` ("Suite.DISABLED_Case") of this executable
// in a child process and returns the names of the threads other than its
// main one that were left when its exit handlers began, leaving out the
// desktop libraries' own, which those libraries' exit handlers end (Qt's
// D-Bus connection thread). A child that failed or reported nothing fails
// the calling test.
QStringList threadsLeftAtExitOf(const QString &name);

} // namespace corvida::test
