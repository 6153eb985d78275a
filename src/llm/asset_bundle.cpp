/*
 * Loads text assets either from compiled-in Qt resources or from a folder, with one shared reader
 * that decodes UTF-8 and throws CorvidaError when a file cannot be opened. Constructing the
 * resource bundle registers the resources first, so its later loads can find them.
 */
#include "llm/asset_bundle.h"

#include "common/errors.h"

#include <QDir>
#include <QFile>

#include <mutex>

// The resources live in a static library: referencing their initialiser here
// keeps the linker from dropping them.
static void initTutorAssets()
{
    // The macro declares a function of the global namespace, so this wrapper must stay outside
    // namespace corvida.
    Q_INIT_RESOURCE(tutor_assets);
}

namespace corvida {

namespace {

QString readWhole(const QString &filePath, const QString &relativePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CorvidaError(QStringLiteral("Unable to load asset \"%1\": %2").arg(relativePath, file.errorString()));
    }
    return QString::fromUtf8(file.readAll());
}

} // namespace

ResourceAssetBundle::ResourceAssetBundle()
{
    static std::once_flag once;
    std::call_once(once, initTutorAssets);
}

QString ResourceAssetBundle::loadText(const QString &relativePath) const
{
    return readWhole(QStringLiteral(":/") + relativePath, relativePath);
}

std::shared_ptr<const AssetBundle> ResourceAssetBundle::shared()
{
    static const std::shared_ptr<const AssetBundle> bundle = std::make_shared<ResourceAssetBundle>();
    return bundle;
}

FolderAssetBundle::FolderAssetBundle(QString folder)
    : m_folder(std::move(folder))
{
}

QString FolderAssetBundle::loadText(const QString &relativePath) const
{
    return readWhole(QDir(m_folder).filePath(relativePath), relativePath);
}

} // namespace corvida
