#pragma once

// Waits on the outside world for a quit of the started application to meet,
// each got under way as the user gets it under way, on the pages that start
// it. Each returns once its wait has certainly begun (a request held, a
// page busy) and fails the test fatally when it could not get there. The
// server's waits are held at the started application's relay, which holds
// every request from then on.
//
//   test::StartedApp started;
//   started.start();
//   test::startABundleUploadThatWaits(started);
//   if (HasFatalFailure()) return;
//   EXPECT_EQ(started.quit(test::QuitBy::WindowClose), 0);

namespace corvida::test {

class StartedApp;

// "Take Server Copy" on the student's home, confirmed: the home's sync cycle
// is busy and the copy's first request waits at the relay.
void startASyncThatWaits(StartedApp &started);

// "Download Course" on the marketplace for the student's course, given a
// bundle on the server: the download's request waits at the relay before
// its first byte.
void startACourseDownloadThatWaits(StartedApp &started);

// The teacher signed in instead of the student, a course folder of theirs
// uploaded from their home's course tile over a different server version,
// its changes confirmed: the upload waits at the relay.
void startABundleUploadThatWaits(StartedApp &started);

// "Test API key" on the settings' APIs tab, for the provider the
// environment's OPENAI_BASE_URL names (the fake provider): the model list
// was asked for and is never answered.
void startAModelListThatWaits(StartedApp &started);

} // namespace corvida::test
