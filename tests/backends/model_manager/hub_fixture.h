#pragma once

#include "backends/embedded/download_state.h"
#include "backends/embedded/embedded_model_manager.h"
#include "backends/scripted_http_server.h"
#include "support/temp_dir.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFuture>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace qm {
inline void PrintTo(const DownloadState& state, std::ostream* os)
{
    *os << describe(state).toStdString();
}
} // namespace qm

namespace qm::test {

// One file of a repository on the test hub.
struct HubFile {
    QString path;
    QByteArray bytes;
    bool listSize = true; // whether the listing gives its size
};

// The model hub played by a scripted server: a route table from request paths to replies,
// changeable while the server runs. Unknown paths answer 404.
class TestHub final {
public:
    TestHub()
        : m_routes(std::make_shared<Routes>())
        , m_server([routes = m_routes](const RecordedRequest& request) { return routes->reply(request.path); })
    {
    }

    QUrl baseUrl() const { return QUrl(m_server.url().toString() + QStringLiteral("/")); }
    ScriptedHttpServer& server() { return m_server; }

    static QByteArray listingPath(const QString& repository)
    {
        return "/api/models/" + repository.toUtf8() + "/tree/main?recursive=true";
    }
    static QByteArray filePath(const QString& repository, const QString& path)
    {
        return "/" + repository.toUtf8() + "/resolve/main/" + QUrl::toPercentEncoding(path, "/");
    }

    void route(const QByteArray& path, const Reply& reply) { m_routes->set(path, reply); }

    // A listing answer for these files (plus any extra raw items), and a route per file.
    void serveModel(const QString& repository, const QList<HubFile>& files,
                    const nlohmann::ordered_json& extraItems = nlohmann::ordered_json::array())
    {
        nlohmann::ordered_json listing = nlohmann::ordered_json::array();
        for (const HubFile& file : files) {
            nlohmann::ordered_json item = {{"type", "file"}, {"oid", "abc"}, {"path", file.path.toStdString()}};
            if (file.listSize)
                item["size"] = file.bytes.size();
            if (file.path.endsWith(".safetensors")) { // large files are listed with their checksum
                item["lfs"] = {{"oid", QCryptographicHash::hash(file.bytes, QCryptographicHash::Sha256).toHex().toStdString()},
                               {"size", file.bytes.size()}};
            }
            listing.push_back(item);
            route(filePath(repository, file.path), Reply::status(200, file.bytes, "application/octet-stream"));
        }
        for (const auto& item : extraItems)
            listing.push_back(item);
        route(listingPath(repository), Reply::status(200, QByteArray::fromStdString(listing.dump())));
    }

    // The request paths the server received, in order.
    QList<QByteArray> requestedPaths() const
    {
        QList<QByteArray> paths;
        for (const RecordedRequest& request : m_server.requests())
            paths.append(request.path);
        return paths;
    }

private:
    struct Routes {
        std::mutex mutex; // guards table
        std::map<QByteArray, Reply> table;

        void set(const QByteArray& path, const Reply& reply)
        {
            std::lock_guard lock(mutex);
            table[path] = reply;
        }
        Reply reply(const QByteArray& path)
        {
            std::lock_guard lock(mutex);
            const auto found = table.find(path);
            return found != table.end() ? found->second : Reply::status(404, "Entry not found", "text/plain");
        }
    };

    std::shared_ptr<Routes> m_routes;
    ScriptedHttpServer m_server;
};

// A temporary models folder and settings path, a test hub, and a manager over both.
class ModelManagerFixture : public ::testing::Test {
protected:
    EmbeddedModelManager::Config config() const
    {
        return {m_dir.filePath(QStringLiteral("Models")), m_hub.baseUrl(), m_dir.filePath(QStringLiteral("settings.json"))};
    }

    std::unique_ptr<EmbeddedModelManager> makeManager() const
    {
        auto manager = std::make_unique<EmbeddedModelManager>(config());
        ModelDownloadLimits limits;
        limits.listingIdle = std::chrono::seconds(10);
        limits.file.idle = std::chrono::seconds(10);
        manager->setDownloadLimits(limits);
        return manager;
    }

    QString modelFolder(const QString& repository) const
    {
        return m_dir.filePath(QStringLiteral("Models/models/") + repository);
    }

    // Writes a file into a model's folder.
    void plant(const QString& repository, const QString& relative, const QByteArray& bytes = "x") const
    {
        m_dir.write(QStringLiteral("Models/models/") + repository + QLatin1Char('/') + relative, bytes);
    }

    // Lets the GUI thread run until the future has finished.
    static bool finishes(const QFuture<void>& future, int milliseconds = 20000)
    {
        return QTest::qWaitFor([&] { return future.isFinished(); }, milliseconds);
    }

public:
    // Every file under a folder, as paths relative to it, sorted.
    static QStringList filesUnder(const QString& folder)
    {
        QStringList files;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(QDir(folder).relativeFilePath(it.next()));
        files.sort();
        return files;
    }

protected:

    qmtest::TempDir m_dir;
    TestHub m_hub;
};

// Records each state one model passes through, as readable text.
class StateRecorder final {
public:
    StateRecorder(EmbeddedModelManager& manager, const QString& repository)
    {
        QObject::connect(&manager, &EmbeddedModelManager::downloadStatesChanged, &m_context, [&manager, repository, this] {
            const QString state = describe(manager.downloadState(repository));
            if (m_states.isEmpty() || m_states.last() != state)
                m_states.append(state);
        });
    }
    const QStringList& states() const { return m_states; }

private:
    QObject m_context;
    QStringList m_states;
};

} // namespace qm::test
