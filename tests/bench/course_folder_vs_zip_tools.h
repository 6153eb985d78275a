#pragma once

// Shared by the bundle build and extraction benchmarks: a generated course
// folder of 2,000 lectures of about 2 KB, and runs of the Info-ZIP tools
// they are measured against.

#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace corvida::bench {

constexpr int kLectures = 2000;
constexpr int kRuns = 7;

// 20 chapters of 9 sections of 10 leaves plus their parents would be 2,000
// ids; this flat outline of 2,000 leaves under 20 chapters keeps the count
// exact. Every id has "<id>_lecture.txt" of about 2 KB of text.
inline void writeCourseFolder(const QString &folder)
{
    QDir().mkpath(folder);
    QByteArray outline;
    int written = 0;
    for (int chapter = 1; written < kLectures; ++chapter) {
        for (int leaf = 0; leaf < 100 && written < kLectures; ++leaf, ++written) {
            const QByteArray id = leaf == 0 ? QByteArray::number(chapter)
                                            : QByteArray::number(chapter) + '.' + QByteArray::number(leaf);
            outline += id + " Knowledge point " + id + "\n";
            QByteArray text;
            for (int line = 0; text.size() < 2048; ++line) {
                text += "Lecture " + id + ", line " + QByteArray::number(line)
                    + ": the tutor explains one idea with an example and a question.\n";
            }
            QFile lecture(folder + u'/' + QString::fromLatin1(id) + QStringLiteral("_lecture.txt"));
            if (lecture.open(QIODevice::WriteOnly)) {
                lecture.write(text);
            }
        }
    }
    QFile contents(folder + QStringLiteral("/contents.txt"));
    if (contents.open(QIODevice::WriteOnly)) {
        contents.write(outline);
    }
}

// Runs the tool and waits for it; false when it did not exit with 0.
inline bool runTool(const QString &program, const QStringList &arguments, const QString &workingFolder = {})
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    if (!workingFolder.isEmpty()) {
        process.setWorkingDirectory(workingFolder);
    }
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The wall time of one call, in milliseconds.
template <typename Fn>
double millisecondsOf(Fn &&fn)
{
    QElapsedTimer timer;
    timer.start();
    fn();
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace corvida::bench
