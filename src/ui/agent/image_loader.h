#pragma once

#include "ui/agent/image_preparation.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <variant>

namespace qm {

// Where an image comes from: a local file, encoded bytes (a paste or a drop) or an image the
// clipboard already decoded.
using ImageSource = std::variant<QString, QByteArray, QImage>;

// Decodes, scales and encodes images for the composer on the global thread pool, so a large or
// broken image never stalls the GUI thread; results arrive on the GUI thread. Sources that do not
// give an image are skipped without a word.
//
// Threading: GUI thread object; jobs run on pool threads and hold no pointer to it.
class ImageLoader final : public QObject {
    Q_OBJECT

public:
    explicit ImageLoader(QObject* parent = nullptr);
    ~ImageLoader() override;

    // Every source on its own job; each result is delivered as soon as it is ready, so several
    // results come in the order their jobs finish. Once `wanted` of them are ready, jobs that have
    // not started yet skip their source (a drop of a thousand photos decodes a handful, not all,
    // and does not hold up the pool's other work).
    void loadEach(const QList<ImageSource>& sources, int wanted = kMaxAttachments);
    // All sources in one job; the results come together, in the order given. The job stops once
    // `wanted` images are ready (the rest could not be kept anyway).
    void loadInOrder(const QList<ImageSource>& sources, int wanted = kMaxAttachments);

    // Jobs started and not yet delivered.
    int pendingJobs() const { return m_pending; }

signals:
    void loaded(const QList<qm::PreparedImage>& images);
    // No job is left.
    void idle();

private:
    struct Sink;
    // `shared`, when given, counts down the images still wanted by a group of jobs.
    void start(QList<ImageSource> sources, int wanted, std::shared_ptr<std::atomic<int>> shared = {});
    void deliver(const QList<PreparedImage>& images);

    std::shared_ptr<Sink> m_sink;
    int m_pending = 0;
};

} // namespace qm
