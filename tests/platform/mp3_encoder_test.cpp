#include "platform/mp3_encoder.h"

#include "support/test_env.h"
#include "support/wav_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace corvida {
namespace {

// An executable shell script standing in for ffmpeg.
QString writeStub(const QString &folder, const QByteArray &body)
{
    const QString path = test::writeTestFile(folder + QStringLiteral("/ffmpeg"), "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
}

QByteArray readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class Mp3EncoderTest : public ::testing::Test {
protected:
    QString root = test::testRoot();
    Mp3Encoder::Locations locations{root + QStringLiteral("/app"), root + QStringLiteral("/work"),
                                    QStringList{root + QStringLiteral("/bin")}};
};

TEST_F(Mp3EncoderTest, TheLibraryBindingReportsItselfMissing)
{
    Mp3Encoder encoder(locations);
    EXPECT_THROW(test::run(encoder.runBinding(QStringLiteral("a.wav"), QStringLiteral("a.mp3"))),
                 Mp3BindingMissingError);
}

TEST_F(Mp3EncoderTest, CandidatesAreTheExecutableFolderTheWorkingFolderThenTheSearchPath)
{
    Mp3Encoder encoder(locations);
    EXPECT_EQ(encoder.systemCandidates(),
              (QStringList{root + QStringLiteral("/app/ffmpeg"), root + QStringLiteral("/work/ffmpeg"),
                           QStringLiteral("ffmpeg")}));
    const QString onPath = writeStub(root + QStringLiteral("/bin"), "exit 0\n");
    EXPECT_EQ(encoder.systemCandidates().at(2), onPath);
}

TEST_F(Mp3EncoderTest, PathsGoToFfmpegAsSeparateArgumentsWithoutAShell)
{
    // Quotes, spaces, a "$" and a leading "-" must all arrive as written.
    const QString folder = root + QStringLiteral("/in \"odd\" $HOME");
    const QString source = test::writeTestFile(folder + QStringLiteral("/-clip 'a'.wav"), "RIFF");
    const QString target = folder + QStringLiteral("/out; rm -rf x.mp3");
    const QString argsFile = root + QStringLiteral("/args.txt");
    const QString stub = writeStub(root + QStringLiteral("/app"),
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + argsFile.toUtf8()
                                       + "'; done\nprintf x > \"$8\"\n");
    Mp3Encoder encoder(locations);
    const auto run = test::run(encoder.runSystem(stub, source, target));
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.succeeded);
    EXPECT_EQ(QString::fromUtf8(readText(argsFile)).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("-y"), QStringLiteral("-i"), source, QStringLiteral("-codec:a"),
                           QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("128k"), target}));
    EXPECT_TRUE(QFileInfo::exists(target));
}

TEST_F(Mp3EncoderTest, SuccessNeedsExitCodeZeroAndANonEmptyTarget)
{
    const QString source = test::writeTestFile(root + QStringLiteral("/clip.wav"), "RIFF");
    const QString target = root + QStringLiteral("/clip.mp3");
    const struct {
        const char *name;
        QByteArray script;
        int exitCode;
        bool succeeded;
        QString standardError;
    } cases[] = {
        {"writes the target", "printf mp3 > \"$8\"\n", 0, true, {}},
        {"exit 0 without a target", "exit 0\n", 0, false, {}},
        {"exit 0 with an empty target", ": > \"$8\"\n", 0, false, {}},
        {"fails after writing", "printf mp3 > \"$8\"\necho 'Unknown encoder' >&2\nexit 1\n", 1, false,
         QStringLiteral("Unknown encoder")},
    };
    Mp3Encoder encoder(locations);
    for (const auto &c : cases) {
        QFile::remove(target);
        const QString stub = writeStub(root + QStringLiteral("/app"), c.script);
        const auto run = test::run(encoder.runSystem(stub, source, target));
        EXPECT_TRUE(run.started) << c.name;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(run.succeeded, c.succeeded) << c.name;
        EXPECT_EQ(run.standardError, c.standardError) << c.name;
    }
}

TEST_F(Mp3EncoderTest, AProgramThatCannotRunIsReportedAsNotStarted)
{
    const QString source = test::writeTestFile(root + QStringLiteral("/clip.wav"), "RIFF");
    Mp3Encoder encoder(locations);
    // Only a program that is there but will not run is more than missing.
    const std::vector<std::pair<QString, bool>> programs{
        {root + QStringLiteral("/app/ffmpeg"), true},
        {QStringLiteral("ffmpeg"), true},
        {test::writeTestFile(root + QStringLiteral("/work/ffmpeg"), "not executable"), false}};
    for (const auto &[program, missing] : programs) {
        const auto run = test::run(encoder.runSystem(program, source, root + QStringLiteral("/clip.mp3")));
        EXPECT_FALSE(run.started) << program.toStdString();
        EXPECT_FALSE(run.succeeded) << program.toStdString();
        EXPECT_EQ(run.missing, missing) << program.toStdString();
        EXPECT_FALSE(run.error.isEmpty()) << program.toStdString();
    }
}

} // namespace
} // namespace corvida
