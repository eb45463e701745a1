#pragma once

#include "ui/workspace/file_text.h"
#include "ui/workspace/text_blocks.h"
#include "ui/workspace/watched_value.h"

#include <QObject>
#include <QUrl>

#include <memory>

namespace qm {

// One read-only file view of the workspace: the file's text (read off the GUI thread, at most
// kCodeViewByteLimit bytes) and, for HTML and SVG files, the choice between the text and the
// rendered page. The view binds `url` and `fileWriteCount`. GUI thread only.
class CodeViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(qint64 fileWriteCount READ fileWriteCount WRITE setFileWriteCount NOTIFY fileWriteCountChanged)
    Q_PROPERTY(bool previewable READ isPreviewable NOTIFY urlChanged)
    Q_PROPERTY(Mode mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(qm::TextBlocksModel* blocks READ blocks CONSTANT)
    Q_PROPERTY(bool loading READ isLoading NOTIFY loadingChanged)
    // Says that only the start of a large file is shown; empty otherwise.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

public:
    // Which face a previewable file shows; the names are the switch's labels.
    enum class Mode { Code, Preview };
    Q_ENUM(Mode)

    explicit CodeViewModel(QObject* parent = nullptr);
    ~CodeViewModel() override;

    const QUrl& url() const { return m_url; }
    // Another file: its text is loaded afresh and the face goes back to its default (the page
    // for HTML and SVG files).
    void setUrl(const QUrl& url);
    qint64 fileWriteCount() const { return m_fileWriteCount.value(); }
    // A change after the first value reloads the text and keeps the face; a failed reload keeps
    // the text shown.
    void setFileWriteCount(qint64 count);
    bool isPreviewable() const { return isPreviewable(m_url); }
    static bool isPreviewable(const QUrl& url);
    Mode mode() const { return m_mode; }
    void setMode(Mode mode);
    TextBlocksModel* blocks() const { return m_blocks.get(); }
    bool isLoading() const { return m_loading; }
    const QString& notice() const { return m_notice; }
    // The text shown, whole.
    QString text() const { return m_blocks->text(); }

signals:
    void urlChanged();
    void fileWriteCountChanged();
    void modeChanged();
    void loadingChanged();
    void noticeChanged();
    // A load or reload has been applied (or, for a failed reload, dropped).
    void textSettled();

private:
    // Reads the file; a load shows the unreadable text on failure, a reload keeps the old text.
    void read(bool isReload);
    void setLoading(bool loading);
    void setNotice(const QString& notice);

    QUrl m_url;
    WatchedValue<qint64> m_fileWriteCount;
    Mode m_mode = Mode::Code;
    std::unique_ptr<TextBlocksModel> m_blocks;
    bool m_loading = false;
    QString m_notice;
    quint64 m_readSequence = 0; // of the latest read; earlier ones are dropped
};

} // namespace qm
