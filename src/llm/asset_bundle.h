#pragma once

#include <QString>

#include <memory>

namespace corvida {

// Read-only files shipped with the application (prompt templates and JSON
// schemas), addressed by relative path such as "assets/prompts/learn.prompt.txt".
class AssetBundle {
public:
    virtual ~AssetBundle() = default;

    // The file's text (UTF-8); throws CorvidaError with the reason when it
    // cannot be read.
    virtual QString loadText(const QString &relativePath) const = 0;
};

// The assets compiled into the program as Qt resources (src/resources).
class ResourceAssetBundle final : public AssetBundle {
public:
    ResourceAssetBundle();
    QString loadText(const QString &relativePath) const override;

    static std::shared_ptr<const AssetBundle> shared();
};

// Assets below a folder of the file system (tests, development).
class FolderAssetBundle final : public AssetBundle {
public:
    explicit FolderAssetBundle(QString folder);
    QString loadText(const QString &relativePath) const override;

private:
    QString m_folder;
};

} // namespace corvida
