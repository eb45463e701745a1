#include "backends/embedded/model_folder.h"


#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qm::ModelFolder {

namespace {

// A real index is a few hundred kilobytes; anything far larger is not one.
constexpr qint64 kMaxIndexBytes = 64 * 1024 * 1024;

bool hasTopLevelWeightFile(const QDir& dir)
{
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden);
    return std::any_of(names.begin(), names.end(),
                       [](const QString& name) { return name.endsWith(QLatin1String(".safetensors")); });
}

bool indexedFilesPresent(const QDir& dir, const QString& indexPath)
{
    // Opening a FIFO for reading would block until a writer came.
    if (!QFileInfo(indexPath).isFile())
        return false;
    QFile file(indexPath);
    if (file.size() > kMaxIndexBytes || !file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    const auto index = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (index.is_discarded() || !index.is_object())
        return false;
    const auto weightMap = index.find("weight_map");
    if (weightMap == index.end() || !weightMap->is_object())
        return false;
    for (const auto& shard : *weightMap) {
        if (!shard.is_string())
            return false;
        const std::string& name = shard.get_ref<const std::string&>();
        if (!engine::isShardFileName(name) || !QFileInfo(dir.filePath(QString::fromStdString(name))).isFile())
            return false;
    }
    return true;
}

} // namespace

bool holdsWeights(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    const QDir dir(folder);
    if (!hasTopLevelWeightFile(dir))
        return false;
    const QString indexPath = dir.filePath(QLatin1String(kWeightIndexName));
    return !QFileInfo::exists(indexPath) || indexedFilesPresent(dir, indexPath);
}

bool remove(const QString& folder)
{
    // Without a trailing "/", so a link is seen as a link and not as the folder it points to.
    const QString path = QDir::cleanPath(folder);
    const QFileInfo info(path);
    if (info.isSymLink())
        return QFile::remove(path);
    if (!info.exists())
        return true;
    return info.isDir() ? QDir(path).removeRecursively() : QFile::remove(path);
}

} // namespace qm::ModelFolder
