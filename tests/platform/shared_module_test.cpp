#include "platform/audio_engine.h"
#include "platform/shared_module.h"

#include <gtest/gtest.h>

namespace corvida {
namespace {

TEST(SharedModule, AModuleThatIsNowhereNamesItsFileAndEveryFolderLookedIn)
{
    try {
        sharedModuleEntry(QStringLiteral("corvida_no_such_module"), "entry");
        FAIL() << "a missing module loaded";
    } catch (const SharedModuleUnavailable &error) {
        const QString message = error.message();
        EXPECT_TRUE(message.contains(QStringLiteral("libcorvida_no_such_module.so"))) << message.toStdString();
        const QStringList folders = sharedModuleFolders();
        ASSERT_FALSE(folders.isEmpty());
        for (const QString &folder : folders) {
            EXPECT_TRUE(message.contains(folder)) << message.toStdString();
        }
    }
}

TEST(SharedModule, TheBuiltModulesLoadAndAMissingEntryIsReported)
{
    for (const auto &[name, entry] : {std::pair{"corvida_audio", CORVIDA_AUDIO_MODULE_ENTRY},
                                      std::pair{"corvida_math", "corvidaCreateMathScriptEngine"}}) {
        EXPECT_NE(sharedModuleEntry(QString::fromLatin1(name), entry), nullptr) << name;
        try {
            sharedModuleEntry(QString::fromLatin1(name), "noSuchEntry");
            ADD_FAILURE() << "a missing entry resolved in " << name;
        } catch (const SharedModuleUnavailable &error) {
            EXPECT_TRUE(error.message().contains(QStringLiteral("noSuchEntry"))) << error.message().toStdString();
        }
    }
}

} // namespace
} // namespace corvida
