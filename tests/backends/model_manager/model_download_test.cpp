#include "backends/embedded/file_download.h"
#include "backends/embedded/model_download.h"
#include "backends/embedded/staged_folder.h"
#include "backends/model_manager/hub_fixture.h"

#include "runtime/engine/safetensors.h"
#include "runtime/engine/safetensors_writer.h"
#include "platform/network_thread.h"

#include <QProcess>
#include <QSet>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::test {
namespace {

QByteArray head(int status, qint64 length, const QByteArray& extra = {})
{
    return "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\nContent-Length: " + QByteArray::number(length) +
           "\r\n" + extra + "Connection: close\r\n\r\n";
}

// The whole body, with a pause after its first `firstPart` bytes.
Reply bodyWithPause(const QByteArray& bytes, qsizetype firstPart, int pauseMs)
{
    return Reply().send(head(200, bytes.size()) + bytes.left(firstPart)).pause(pauseMs).send(bytes.mid(firstPart)).close();
}

Reply redirectTo(const QByteArray& location)
{
    return Reply().send(head(302, 0, "Location: " + location + "\r\n")).close();
}

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

std::vector<double> progressValues(const QStringList& states)
{
    std::vector<double> values;
    for (const QString& state : states) {
        if (state.startsWith("downloading "))
            values.push_back(state.mid(12).toDouble());
    }
    return values;
}

class ModelDownloadTest : public ModelManagerFixture {
protected:
    const CodingModel m_model = CodingModel::catalog()[8];
    const QString m_repo = m_model.id();
};

TEST_F(ModelDownloadTest, DownloadsTheListedFilesWithProgress)
{
    const QByteArray config = R"({"model_type": "qwen2"})";
    const QByteArray weights = pattern(1000);
    const QByteArray jinja = "{{ messages }}";
    m_hub.serveModel(m_repo,
                     {{"config.json", config},
                      {"model.safetensors", weights},
                      {"sub/dir/tokenizer_config.json", "{}", false},
                      {"chat template.jinja", jinja}},
                     {{{"type", "file"}, {"path", "README.md"}, {"size", 5}}, {{"type", "directory"}, {"path", "sub"}}});
    m_hub.route(TestHub::filePath(m_repo, "model.safetensors"), redirectTo("/cdn/weights"));
    m_hub.route("/cdn/weights", bodyWithPause(weights, 500, 600));

    auto manager = makeManager();
    StateRecorder recorder(*manager, m_repo);
    QSignalSpy total(manager.get(), &EmbeddedModelManager::totalDownloadedBytesChanged);
    const QFuture<void> future = manager->download(m_model);
    ASSERT_TRUE(finishes(future));

    EXPECT_EQ(m_hub.requestedPaths(),
              (QList<QByteArray>{TestHub::listingPath(m_repo), TestHub::filePath(m_repo, "config.json"),
                                 TestHub::filePath(m_repo, "model.safetensors"), "/cdn/weights",
                                 TestHub::filePath(m_repo, "sub/dir/tokenizer_config.json"),
                                 "/" + m_repo.toUtf8() + "/resolve/main/chat%20template.jinja"}));
    const QString folder = modelFolder(m_repo);
    EXPECT_EQ(filesUnder(folder),
              (QStringList{"chat template.jinja", "config.json", "model.safetensors", "sub/dir/tokenizer_config.json"}));
    EXPECT_EQ(qmtest::TempDir::read(folder + "/model.safetensors"), weights);
    EXPECT_EQ(qmtest::TempDir::read(folder + "/config.json"), config);
    EXPECT_EQ(qmtest::TempDir::read(folder + "/chat template.jinja"), jinja);

    const QStringList states = recorder.states();
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.first(), "downloading 0");
    EXPECT_EQ(states.last(), "downloaded");
    const double sizedBytes = config.size() + weights.size() + jinja.size();
    const double atPause = (500 + config.size()) / sizedBytes;
    EXPECT_TRUE(states.contains(describe(DownloadState::downloading(atPause)))) << states.join(", ").toStdString();
    const std::vector<double> progress = progressValues(states);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << states.join(", ").toStdString();
    EXPECT_LE(progress.back(), 1.0);

    EXPECT_EQ(manager->snapshotURL(m_repo), folder);
    EXPECT_TRUE(manager->isDownloaded(m_repo));
    EXPECT_EQ(manager->totalDownloadedBytes(), m_model.info.downloadSizeBytes);
    EXPECT_EQ(total.count(), 1);
}

TEST_F(ModelDownloadTest, WithoutSizesProgressStaysAtZeroUntilTheEnd)
{
    m_hub.serveModel(m_repo, {{"config.json", "{}", false}, {"model.safetensors", pattern(5000), false}});
    m_hub.route(TestHub::filePath(m_repo, "model.safetensors"), bodyWithPause(pattern(5000), 2000, 300));
    // The listing comes through a redirect too.
    m_hub.route("/mirror/listing",
                Reply::status(200, R"([{"type": "file", "path": "config.json"},
                                       {"type": "file", "path": "model.safetensors", "size": null}])"));
    m_hub.route(TestHub::listingPath(m_repo), redirectTo("/mirror/listing"));
    auto manager = makeManager();
    StateRecorder recorder(*manager, m_repo);
    ASSERT_TRUE(finishes(manager->download(m_model)));
    const QStringList states = recorder.states();
    EXPECT_EQ(states.first(), "downloading 0");
    EXPECT_EQ(states.last(), "downloaded");
    for (const QString& state : states)
        EXPECT_TRUE(state == "downloading 0" || state == "downloading 1" || state == "downloaded") << state.toStdString();
    EXPECT_EQ(qmtest::TempDir::read(modelFolder(m_repo) + "/model.safetensors"), pattern(5000));
}

TEST(UnlistedSizeBoundTest, TheModelsExpectedSizeWithAMarginLessTheListedSizes)
{
    const struct {
        std::int64_t catalog;
        std::int64_t listed;
        std::optional<std::int64_t> allowed;
    } cases[] = {
        {17'000'000'000, 0, 21'250'000'000},              // nothing listed: the catalog's size and a quarter
        {17'000'000'000, 17'200'000'000, 4'300'000'000},  // listed past the catalog: the listing counts
        {17'000'000'000, 5'000'000'000, 16'250'000'000},
        {0, 1000, 250},                                   // not in the catalog: the listed sizes alone
        {0, 0, std::nullopt},                             // nothing known: no bound
        {std::numeric_limits<std::int64_t>::max(), 0, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.catalog << " " << c.listed);
        EXPECT_EQ(unlistedBytesAllowed(c.catalog, c.listed), c.allowed);
    }
}

// A file the listing gives no size for, sent without a length and without end, would stop only at
// a full disk or the 6-hour limit: the model's expected size bounds it, and with it every other
// file of unlisted size that came before.
TEST_F(ModelDownloadTest, FilesOfUnlistedSizeStopPastWhatTheModelShouldTake)
{
    constexpr std::int64_t catalogBytes = 64 * 1024; // 80 KiB with the margin
    Reply endless = Reply().send("HTTP/1.1 200 Scripted\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 200; ++i)
        endless.send(pattern(64 * 1024));
    endless.stall();
    const struct {
        const char* name;
        QList<HubFile> files;
        QString failing;   // the file that is stopped
        std::int64_t left; // the bytes it may take
    } cases[] = {
        {"one endless file", {{"config.json", "{}", false}, {"model.safetensors", pattern(1000)}}, "config.json",
         80 * 1024 - 1000},
        {"the second of two files", {{"a.json", pattern(50'000), false}, {"b.json", "{}", false}}, "b.json",
         80 * 1024 - 50'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::TempDir root;
        TestHub hub;
        hub.serveModel(m_repo, c.files);
        hub.route(TestHub::filePath(m_repo, c.failing), endless);
        const ModelDownloadJob job{hub.baseUrl(), m_repo, root.filePath("models/" + m_repo), catalogBytes};
        ModelDownloadLimits limits;
        limits.file.idle = std::chrono::seconds(10);
        auto download = std::async(std::launch::async, [&] {
            downloadModelFiles(*NetworkThread::shared(), job, limits, [](double) {}, CancellationToken());
        });
        try {
            download.get();
            ADD_FAILURE() << "the download succeeded";
        } catch (const ModelDownloadError& error) {
            const QString limit = QLocale().formattedDataSize(c.left, 1, QLocale::DataSizeTraditionalFormat);
            EXPECT_EQ(error.message(), "Downloading " + c.failing + " was stopped at " + limit +
                                           ": the model hub lists no size for it, and it grew past what the whole "
                                           "model should take.");
        }
        EXPECT_EQ(filesUnder(root.path()), QStringList()) << "a failed download leaves nothing behind";
    }
}

// A listing that leaves sizes out is judged by the catalog's size of the model before anything is
// fetched; a listing whose sizes are all there is judged by them alone.
TEST_F(ModelDownloadTest, FreeSpaceIsJudgedByTheCatalogSizeWhereTheListingGivesNone)
{
    constexpr std::int64_t huge = std::int64_t(1) << 52; // past any disk
    const struct {
        const char* name;
        bool listSizes;
        std::int64_t catalogBytes;
        bool fits;
    } cases[] = {
        {"no sizes listed, catalog size past the disk", false, huge, false},
        {"no sizes listed, small catalog size", false, 64 * 1024, true},
        {"sizes listed, catalog size past the disk", true, huge, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::TempDir root;
        TestHub hub;
        hub.serveModel(m_repo, {{"config.json", "{}", c.listSizes}, {"model.safetensors", pattern(1000), c.listSizes}});
        const ModelDownloadJob job{hub.baseUrl(), m_repo, root.filePath("models/" + m_repo), c.catalogBytes};
        auto download = std::async(std::launch::async, [&] {
            downloadModelFiles(*NetworkThread::shared(), job, ModelDownloadLimits(), [](double) {}, CancellationToken());
        });
        try {
            download.get();
            EXPECT_TRUE(c.fits) << "the download went ahead";
            EXPECT_TRUE(QFileInfo::exists(job.folder + "/model.safetensors"));
        } catch (const ModelDownloadError& error) {
            EXPECT_FALSE(c.fits) << error.message().toStdString();
            EXPECT_TRUE(error.message().startsWith("There is not enough free disk space for " + m_repo))
                << error.message().toStdString();
            EXPECT_EQ(hub.requestedPaths().size(), 1) << "only the listing was fetched";
            EXPECT_EQ(filesUnder(root.path()), QStringList()) << "a refused download leaves nothing behind";
        }
    }
}

// Whether the file's owner (never root, which passes every permission check) may open it for
// writing. As root, a child process takes the file over as the unprivileged user and tries.
bool ownerMayWrite(const QString& folder, const QString& name)
{
    const QByteArray path = QFile::encodeName(folder + "/" + name);
    if (::geteuid() != 0) {
        const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        return fd >= 0;
    }
    constexpr uid_t nobody = 65534;
    EXPECT_EQ(::chown(path.constData(), nobody, nobody), 0);
    // Opened first, since the unprivileged user may not pass through the temporary folders above.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(dir, 0);
    const QByteArray base = QFile::encodeName(name);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(2);
        const int fd = ::openat(dir, base.constData(), O_WRONLY);
        ::_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A loaded model's weights are mapped, and a mapped file cut short in place ends the process at
// the next read of a lost page: downloaded weight files cannot be opened for writing by their
// owner, while the other files stay as usual.
TEST_F(ModelDownloadTest, DownloadedWeightFilesAreReadOnly)
{
    m_hub.serveModel(m_repo, {{"config.json", "{}"}, {"model.safetensors", pattern(1000)}});
    auto manager = makeManager();
    ASSERT_TRUE(finishes(manager->download(m_model)));
    ASSERT_EQ(manager->downloadState(m_repo), DownloadState::downloaded());
    const QString folder = modelFolder(m_repo);
    EXPECT_FALSE(ownerMayWrite(folder, "model.safetensors"));
    EXPECT_TRUE(ownerMayWrite(folder, "config.json"));
    EXPECT_EQ(qmtest::TempDir::read(folder + "/model.safetensors"), pattern(1000));

    // Downloaded again over itself and deleted as before.
    ASSERT_TRUE(finishes(manager->download(m_model)));
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::downloaded());
    EXPECT_EQ(manager->deleteModel(m_model), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(folder));
}

struct FailureCase {
    const char* name;
    std::function<void(TestHub&, const QString& repo)> script;
    QString expected; // part of the failure text
    // How many different paths the hub was asked for, so the download stopped at the failing
    // file; -1: not checked. Paths, not requests: Qt resends a GET by itself when the server
    // closes the connection in the same moment as it sends a body without a length, and the
    // first answer then never reaches the download.
    int paths = -1;
};

TEST_F(ModelDownloadTest, FailuresEndInAFailedStateWithAReadableText)
{
    using nlohmann::ordered_json;
    const auto weightsReply = [](const Reply& reply) {
        return [reply](TestHub& hub, const QString& repo) {
            hub.serveModel(repo, {{"config.json", "{}"}, {"model.safetensors", pattern(1000)}});
            hub.route(TestHub::filePath(repo, "model.safetensors"), reply);
        };
    };
    const auto listingWith = [](const ordered_json& extra) {
        return [extra](TestHub& hub, const QString& repo) { hub.serveModel(repo, {{"config.json", "{}"}}, extra); };
    };
    Reply slow = Reply().send(head(200, 1000));
    for (int i = 0; i < 100; ++i)
        slow.send(QByteArray(10, 'w')).pause(100);
    slow.close();

    const FailureCase cases[] = {
        {"listing answers 500",
         [](TestHub& hub, const QString& repo) { hub.route(TestHub::listingPath(repo), Reply::status(500, "oops")); },
         "with HTTP status 500", 1},
        {"listing is an error page",
         [](TestHub& hub, const QString& repo) { hub.route(TestHub::listingPath(repo), Reply::status(200, "<html>")); },
         "not valid JSON", 1},
        {"listing stalls",
         [](TestHub& hub, const QString& repo) {
             hub.route(TestHub::listingPath(repo), Reply().send(head(200, 100) + "[{\"type\"").stall());
         },
         "Could not fetch the file listing", 1},
        {"nothing to fetch", [](TestHub& hub, const QString& repo) { hub.serveModel(repo, {{"README.md", "hi"}}); },
         "lists no model files", 1},
        {"no weight files listed",
         [](TestHub& hub, const QString& repo) { hub.serveModel(repo, {{"config.json", "{}"}, {"tokenizer.json", "{}"}}); },
         "without a complete set of weight files", 3},
        {"a path climbing out", listingWith({{{"type", "file"}, {"path", "../../escape.json"}}}), "\"../../escape.json\"", 1},
        {"an absolute path", listingWith({{{"type", "file"}, {"path", "/escape.json"}}}), "\"/escape.json\"", 1},
        {"a backslash", listingWith({{{"type", "file"}, {"path", "..\\escape.json"}}}), "leaves the model's folder", 1},
        {"a folder where a file goes",
         [](TestHub& hub, const QString& repo) {
             hub.serveModel(repo, {{"sub.json/inner.json", "{}"}, {"sub.json", "{}"}});
         },
         "Could not move sub.json into place", 3},
        {"weight file answers 404", weightsReply(Reply::status(404, "<html>Not found</html>", "text/html")),
         "request for model.safetensors with HTTP status 404", 3},
        {"redirect to a missing file", weightsReply(redirectTo("/cdn/nowhere")), "HTTP status 404", 4},
        {"redirect to a file of this computer", weightsReply(redirectTo("file:///etc/hostname")),
         "Downloading model.safetensors failed", 3},
        {"redirect in a loop",
         [](TestHub& hub, const QString& repo) {
             hub.serveModel(repo, {{"config.json", "{}"}, {"model.safetensors", pattern(1000)}});
             hub.route(TestHub::filePath(repo, "model.safetensors"), redirectTo("/cdn/loop"));
             hub.route("/cdn/loop", redirectTo("/cdn/loop"));
         },
         "Downloading model.safetensors failed: Too many redirects", 4},
        {"connection closed mid-file", weightsReply(Reply().send(head(200, 1000) + QByteArray(300, 'w')).close()),
         "Downloading model.safetensors failed", 3},
        {"a short body without a length",
         weightsReply(Reply().send("HTTP/1.1 200 Scripted\r\nConnection: close\r\n\r\n" + QByteArray(300, 'w')).close()),
         "gave 300 bytes instead of the 1000 bytes", 3},
        {"silent server", weightsReply(Reply().send(head(200, 1000) + QByteArray(100, 'w')).stall()),
         "no data for 1 second.", 3},
        {"slower than the time limit", weightsReply(slow), "model.safetensors took longer than 4 seconds", 3},
        {"a body running past the listed size",
         weightsReply(Reply().send("HTTP/1.1 200 Scripted\r\nConnection: close\r\n\r\n" + QByteArray(3000, 'w')).stall()),
         "model.safetensors gave more than the 1000 bytes", 3},
        {"a body of the listed size with other bytes",
         weightsReply(Reply::status(200, QByteArray(1000, 'w'), "application/octet-stream")),
         "model.safetensors gave bytes whose SHA-256 checksum differs", 3},
        {"a path with a NUL", listingWith({{{"type", "file"}, {"path", std::string("model.safetensors\0.json", 23)}}}),
         "leaves the model's folder", 1},
        {"a name too long for the file system",
         [](TestHub& hub, const QString& repo) {
             hub.serveModel(repo, {{"config.json", "{}"}, {QString(300, 'n') + ".json", "{}"}});
         },
         "File name too long", 3},
        {"more bytes than the disk has free",
         listingWith({{{"type", "file"}, {"path", "model.safetensors"}, {"size", std::int64_t(1) << 52}}}),
         "There is not enough free disk space for", 1},
        {"sizes whose sum is past what a 64-bit count holds",
         listingWith({{{"type", "file"}, {"path", "model-1.safetensors"}, {"size", std::int64_t(5) << 60}},
                      {{"type", "file"}, {"path", "model-2.safetensors"}, {"size", std::int64_t(5) << 60}}}),
         "There is not enough free disk space for", 1},
        {"a file without a listed size whose packed body is damaged",
         [](TestHub& hub, const QString& repo) {
             const QByteArray config = "{\"vocab\": \"" + QByteArray(4000, 'v') + "\"}";
             hub.serveModel(repo, {{"config.json", config, false}, {"model.safetensors", pattern(1000)}});
             const QByteArray packed = Reply::deflate(config);
             hub.route(TestHub::filePath(repo, "config.json"), Reply::deflated(packed.left(packed.size() / 2) + QByteArray(32, '\xff')));
         },
         "Downloading config.json failed: The server's compressed answer could not be unpacked", 2},
        {"a file listed as empty that sends bytes without end",
         [](TestHub& hub, const QString& repo) {
             hub.serveModel(repo, {{"model.safetensors", pattern(1000)}},
                            ordered_json::array({{{"type", "file"}, {"path", "config.json"}, {"size", 0}}}));
             hub.route(TestHub::filePath(repo, "config.json"),
                       Reply().send("HTTP/1.1 200 Scripted\r\nConnection: close\r\n\r\n" + QByteArray(3000, 'w')).stall());
         },
         "config.json gave more than the 0 bytes", 3},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::TempDir root;
        TestHub hub;
        c.script(hub, m_repo);
        EmbeddedModelManager manager({root.filePath("Models"), hub.baseUrl(), root.filePath("settings.json")});
        ModelDownloadLimits limits;
        limits.listingIdle = std::chrono::seconds(1);
        limits.file.idle = std::chrono::seconds(1);
        // Far above the idle limit, so a loaded machine cannot end the silent case by the total first.
        limits.file.total = std::chrono::seconds(4);
        manager.setDownloadLimits(limits);

        ASSERT_TRUE(finishes(manager.download(m_model)));
        const DownloadState state = manager.downloadState(m_repo);
        EXPECT_EQ(state.kind, DownloadState::Kind::failed);
        EXPECT_TRUE(state.errorText.contains(c.expected)) << state.errorText.toStdString();
        if (c.paths >= 0) {
            const QList<QByteArray> paths = hub.requestedPaths();
            EXPECT_EQ(QSet<QByteArray>(paths.cbegin(), paths.cend()).size(), c.paths)
                << QByteArrayList(paths).join(' ').toStdString();
        }
        const QStringList files = filesUnder(root.path());
        EXPECT_FALSE(files.contains("Models/models/" + m_repo + "/model.safetensors")) << files.join(", ").toStdString();
        EXPECT_TRUE(files.filter(".part").isEmpty()) << files.join(", ").toStdString();
        EXPECT_TRUE(files.filter("escape").isEmpty());
        EXPECT_EQ(files, QStringList()) << "a failed download leaves nothing behind";
        EXPECT_FALSE(manager.isDownloaded(m_repo));
        EXPECT_EQ(manager.totalDownloadedBytes(), 0);
    }
}

TEST_F(ModelDownloadTest, AnErrorPageNeverReplacesAWeightFile)
{
    plant(m_repo, "model.safetensors", "good weights");
    m_hub.serveModel(m_repo, {{"model.safetensors", "x"}});
    m_hub.route(TestHub::filePath(m_repo, "model.safetensors"),
                Reply::status(503, "<html>Service unavailable</html>", "text/html"));
    auto manager = makeManager();
    ASSERT_TRUE(finishes(manager->download(m_model)));
    EXPECT_TRUE(manager->downloadState(m_repo).errorText.contains("HTTP status 503"));
    EXPECT_EQ(qmtest::TempDir::read(modelFolder(m_repo) + "/model.safetensors"), "good weights");
    EXPECT_EQ(filesUnder(modelFolder(m_repo)), QStringList{"model.safetensors"});
}

// Files may grow to `bytes` at most while the object lives (writes past it fail with EFBIG).
class FileSizeLimit final {
public:
    explicit FileSizeLimit(rlim_t bytes)
        : m_previousHandler(std::signal(SIGXFSZ, SIG_IGN))
    {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        const rlimit limit{bytes, m_previous.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }

private:
    void (*m_previousHandler)(int);
    rlimit m_previous{};
};

TEST_F(ModelDownloadTest, AFullDiskFailsTheFileAndKeepsTheEarlierOne)
{
    plant(m_repo, "model.safetensors", "good weights");
    const QByteArray weights = pattern(1 << 20);
    m_hub.serveModel(m_repo, {{"config.json", "{}"}, {"model.safetensors", weights}});
    auto manager = makeManager();
    {
        const FileSizeLimit limit(256 * 1024);
        ASSERT_TRUE(finishes(manager->download(m_model)));
    }
    const QString destination = modelFolder(m_repo) + "/model.safetensors";
    const QString staged = StagedFolder::stagingPath(modelFolder(m_repo)) + "/model.safetensors";
    const DownloadState state = manager->downloadState(m_repo);
    EXPECT_EQ(state.kind, DownloadState::Kind::failed);
    EXPECT_EQ(state.errorText, "Could not write " + partialFilePath(staged) + ": File too large");
    EXPECT_EQ(qmtest::TempDir::read(destination), "good weights");
    EXPECT_EQ(filesUnder(modelFolder(m_repo)), QStringList{"model.safetensors"}) << "the new config.json never lands alone";
    EXPECT_FALSE(QFileInfo::exists(StagedFolder::stagingPath(modelFolder(m_repo))));
}

TEST_F(ModelDownloadTest, AModelDownloadingInAnotherProcessIsNotFetchedAgain)
{
    m_hub.serveModel(m_repo, {{"config.json", "{}"}, {"model.safetensors", pattern(1000)}});
    const QString folder = modelFolder(m_repo);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).path()));
    const QString lockFile = folder + ".download-lock";

    // Another process holds the folder's lock, as a second Quillmoor downloading the model would.
    QProcess holder;
    holder.start("flock", {"--no-fork", lockFile, "sh", "-c", "echo locked; exec sleep 30"});
    ASSERT_TRUE(holder.waitForReadyRead(10000)) << holder.errorString().toStdString();

    auto manager = makeManager();
    ASSERT_TRUE(finishes(manager->download(m_model)));
    const DownloadState state = manager->downloadState(m_repo);
    EXPECT_EQ(state.kind, DownloadState::Kind::failed);
    EXPECT_EQ(state.errorText, m_repo + " is already being downloaded by another Quillmoor process.");
    EXPECT_EQ(m_hub.requestedPaths(), QList<QByteArray>{TestHub::listingPath(m_repo)});
    EXPECT_EQ(filesUnder(folder), QStringList());

    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(10000));
    ASSERT_TRUE(finishes(manager->download(m_model)));
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::downloaded());
    EXPECT_FALSE(QFileInfo::exists(lockFile)) << "the lock goes with the download";
}

TEST_F(ModelDownloadTest, AModelInUseKeepsItsBytesWhenDownloadedAgain)
{
    const QString destination = modelFolder(m_repo) + "/model.safetensors";
    ASSERT_TRUE(QDir().mkpath(modelFolder(m_repo)));
    const std::vector<engine::TensorSpec> tensors = {{"w", engine::DType::U8, {1 << 20}}};
    engine::writeSafetensors(destination.toStdString(), tensors, [](std::size_t, std::size_t offset, std::span<std::byte> out) {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = std::byte((offset + i) * 7 & 0xff);
    });
    const engine::SafetensorsFile inUse(destination.toStdString());
    const engine::TensorView& view = inUse.tensors().at("w");

    // The new file is shorter: had it been written into the mapped file, reading the old
    // mapping past its new end would end the process. The old folder is swapped out and removed
    // while mapped: its file's bytes stay readable through the mapping.
    m_hub.serveModel(m_repo, {{"model.safetensors", pattern(100)}});
    auto manager = makeManager();
    ASSERT_TRUE(finishes(manager->download(m_model)));
    ASSERT_EQ(manager->downloadState(m_repo), DownloadState::downloaded());
    EXPECT_EQ(qmtest::TempDir::read(destination), pattern(100));
    EXPECT_FALSE(QFileInfo::exists(StagedFolder::stagingPath(modelFolder(m_repo)))) << "the old folder is removed";
    for (std::size_t i = 0; i < view.bytes; ++i)
        ASSERT_EQ(view.data[i], std::byte(i * 7 & 0xff)) << i;
}

TEST_F(ModelDownloadTest, AnInterruptedShardedDownloadIsNotPresent)
{
    const QByteArray index = R"({"weight_map": {"a": "model-00001-of-00002.safetensors",
                                                "b": "model-00002-of-00002.safetensors"}})";
    const QList<HubFile> files = {{"config.json", "{}"},
                                  {"model-00001-of-00002.safetensors", pattern(300)},
                                  {"model-00002-of-00002.safetensors", pattern(400)},
                                  {"model.safetensors.index.json", index}};
    m_hub.serveModel(m_repo, files);
    m_hub.route(TestHub::filePath(m_repo, "model-00002-of-00002.safetensors"),
                Reply().send(head(200, 400) + pattern(100)).close());

    auto manager = makeManager();
    ASSERT_TRUE(finishes(manager->download(m_model)));
    EXPECT_EQ(manager->downloadState(m_repo).kind, DownloadState::Kind::failed);
    EXPECT_EQ(m_hub.requestedPaths().mid(1, 2),
              (QList<QByteArray>{TestHub::filePath(m_repo, "model.safetensors.index.json"),
                                 TestHub::filePath(m_repo, "config.json")}))
        << "the index comes before the shards";
    EXPECT_FALSE(QFileInfo::exists(modelFolder(m_repo))) << "no shard of a failed download lands";
    EXPECT_FALSE(QFileInfo::exists(StagedFolder::stagingPath(modelFolder(m_repo))));
    manager->refreshStates();
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::notDownloaded());
    EXPECT_EQ(manager->totalDownloadedBytes(), 0);

    // The next start counts it the same way; a new download fetches every file again.
    auto restarted = makeManager();
    EXPECT_EQ(restarted->downloadState(m_repo), DownloadState::notDownloaded());
    m_hub.serveModel(m_repo, files);
    ASSERT_TRUE(finishes(restarted->download(m_model)));
    EXPECT_EQ(restarted->downloadState(m_repo), DownloadState::downloaded());
    EXPECT_EQ(qmtest::TempDir::read(modelFolder(m_repo) + "/model-00002-of-00002.safetensors"), pattern(400));
}

TEST_F(ModelDownloadTest, AFileIsStreamedToAPartFileAndMovedIntoPlace)
{
    const qsizetype size = 6 * 1024 * 1024;
    const QByteArray weights = pattern(size);
    plant(m_repo, "model.safetensors", "old weights");
    m_hub.serveModel(m_repo, {{"model.safetensors", weights}});
    m_hub.route(TestHub::filePath(m_repo, "model.safetensors"), bodyWithPause(weights, size / 2, 1500));

    auto manager = makeManager();
    const QFuture<void> future = manager->download(m_model);
    const QString destination = modelFolder(m_repo) + "/model.safetensors";
    const QString part = partialFilePath(StagedFolder::stagingPath(modelFolder(m_repo)) + "/model.safetensors");
    EXPECT_EQ(part, modelFolder(m_repo) + ".download-staging/model.safetensors.part");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part).size() == size / 2; }, 10000))
        << "half the body is on disk while the server pauses";
    EXPECT_FALSE(future.isFinished());
    EXPECT_EQ(qmtest::TempDir::read(destination), "old weights") << "the finished file replaces the old one at once";

    ASSERT_TRUE(finishes(future));
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::downloaded());
    EXPECT_EQ(qmtest::TempDir::read(destination), weights);
    EXPECT_FALSE(QFileInfo::exists(part));
}

TEST_F(ModelDownloadTest, DeletingOneModelWhileAnotherDownloads)
{
    const CodingModel other = CodingModel::catalog()[6];
    plant(other.id(), "model.safetensors");
    m_hub.serveModel(m_repo, {{"config.json", "{}"}, {"model.safetensors", pattern(2000)}});
    m_hub.route(TestHub::filePath(m_repo, "model.safetensors"), bodyWithPause(pattern(2000), 1000, 800));

    auto manager = makeManager();
    manager->setLoadedModelRepo(other.id());
    const QFuture<void> future = manager->download(m_model);
    ASSERT_TRUE(m_hub.server().waitForRequests(3));

    manager->deleteModel(other);
    EXPECT_FALSE(QFileInfo::exists(modelFolder(other.id())));
    EXPECT_EQ(manager->downloadState(other.id()), DownloadState::notDownloaded());
    EXPECT_EQ(manager->loadedModelRepo(), QString());

    ASSERT_TRUE(finishes(future));
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::downloaded());
    EXPECT_EQ(filesUnder(modelFolder(m_repo)), (QStringList{"config.json", "model.safetensors"}));
    EXPECT_EQ(manager->totalDownloadedBytes(), m_model.info.downloadSizeBytes);
    EXPECT_FALSE(QFileInfo::exists(modelFolder(other.id())));
}

TEST_F(ModelDownloadTest, DeletingAModelWhileItDownloadsEndsTheDownloadFirst)
{
    m_hub.serveModel(m_repo, {{"model-00001-of-00002.safetensors", pattern(2000)},
                              {"model-00002-of-00002.safetensors", pattern(2000)}});
    m_hub.route(TestHub::filePath(m_repo, "model-00001-of-00002.safetensors"),
                bodyWithPause(pattern(2000), 1000, 800));

    auto manager = makeManager();
    const QFuture<void> future = manager->download(m_model);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_hub.requestedPaths().size() >= 2; }, 10000));

    manager->deleteModel(m_model);
    EXPECT_TRUE(future.isFinished());
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::notDownloaded());

    // Nothing of the ended download lands afterwards, and its late reports change nothing.
    QTest::qWait(1500);
    EXPECT_FALSE(QFileInfo::exists(modelFolder(m_repo)));
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::notDownloaded());
}

TEST_F(ModelDownloadTest, StoppingDownloadsAtQuitEndsTheTransferAndLandsNothing)
{
    const QByteArray weights = pattern(1 << 20);
    m_hub.serveModel(m_repo, {{"config.json", "{}"}, {"model.safetensors", weights}});
    m_hub.route(TestHub::filePath(m_repo, "model.safetensors"), bodyWithPause(weights, weights.size() / 2, 5000));

    auto manager = makeManager();
    const QFuture<void> future = manager->download(m_model);
    const QString destination = modelFolder(m_repo) + "/model.safetensors";
    const QString part = partialFilePath(StagedFolder::stagingPath(modelFolder(m_repo)) + "/model.safetensors");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part).size() > 0; }, 10000));

    QSignalSpy states(manager.get(), &EmbeddedModelManager::downloadStatesChanged);
    manager->stopDownloads();
    EXPECT_TRUE(future.isFinished());
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::notDownloaded());
    EXPECT_EQ(states.count(), 1);
    EXPECT_FALSE(QFileInfo::exists(part));
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_FALSE(QFileInfo::exists(StagedFolder::stagingPath(modelFolder(m_repo))));

    // The ended download's late reports change nothing, and a new one starts afresh.
    QTest::qWait(300);
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::notDownloaded());
    m_hub.route(TestHub::filePath(m_repo, "model.safetensors"), bodyWithPause(weights, 1000, 10));
    ASSERT_TRUE(finishes(manager->download(m_model)));
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::downloaded());
    EXPECT_EQ(qmtest::TempDir::read(destination), weights);
}

TEST_F(ModelDownloadTest, TwoModelsDownloadAtTheSameTimeAndOneModelOnlyOnce)
{
    const CodingModel other = CodingModel::catalog()[6];
    for (const CodingModel& model : {m_model, other}) {
        m_hub.serveModel(model.id(), {{"model.safetensors", pattern(2000)}});
        m_hub.route(TestHub::filePath(model.id(), "model.safetensors"), bodyWithPause(pattern(2000), 1000, 500));
    }
    auto manager = makeManager();
    const QFuture<void> first = manager->download(m_model);
    const QFuture<void> second = manager->download(other);
    const QFuture<void> again = manager->download(m_model);
    EXPECT_EQ(manager->downloadState(m_repo).kind, DownloadState::Kind::downloading);
    ASSERT_TRUE(finishes(first));
    ASSERT_TRUE(finishes(second));
    EXPECT_TRUE(again.isFinished());
    EXPECT_EQ(m_hub.requestedPaths().count(TestHub::listingPath(m_repo)), 1);
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::downloaded());
    EXPECT_EQ(manager->downloadState(other.id()), DownloadState::downloaded());
}

TEST_F(ModelDownloadTest, ProgressPostedMeanwhileReachesTheWindowAsOneUpdate)
{
    auto manager = makeManager();
    QSignalSpy changes(manager.get(), &EmbeddedModelManager::downloadStatesChanged);
    std::thread poster([&] {
        for (int i = 1; i <= 1000; ++i)
            manager->postProgress(i / 1000.0, m_repo);
    });
    poster.join();
    EXPECT_EQ(changes.count(), 0) << "nothing is applied off the GUI thread";
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->downloadState(m_repo) == DownloadState::downloading(1.0); }));
    QTest::qWait(150);
    EXPECT_EQ(changes.count(), 1);
}

} // namespace
} // namespace qm::test
