#pragma once

// The two log viewers' data in the harness app, written the way the app
// writes it (sealed for the signed-in user), for the viewer tests and
// screens.

#include <QDateTime>
#include <QString>

namespace corvida::test {

class PageHarness;

// A teacher "tia" signed in with five recorded LLM calls of her students
// "mei" and one with a blank name, and one without a student, around the
// midnight that starts 2 March 2026 (local time), and the log lines around
// them: an error, a re-ask and an answer with its stored reply for the
// first call, an answer for the second, a screen commit without a hash. The
// logs start empty.
struct LlmLogScene {
    qint64 teacherId = 0;
    qint64 meiId = 0;
    qint64 blankStudentId = 0;
};
LlmLogScene seedLlmLogScene(PageHarness &harness);

// A student "mei" signed in with speech log rows: a request, a response and
// an error for one text within a few seconds, then a transcription row
// without text a minute later.
void seedTtsLogScene(PageHarness &harness);

// The two logs' files as the settings row names them.
QString llmLogFile(PageHarness &harness);
QString ttsLogFile(PageHarness &harness);

// A line that is no JSON object at the end of a log file.
void appendBrokenLine(const QString &path);

} // namespace corvida::test
