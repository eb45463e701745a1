#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QQuickWebEngineProfile>
#include <QString>
#include <QUrl>

#include <memory>

namespace qm {

class FolderRequestGuard;

// The rendered face of an HTML or SVG file: when to load it, and what it may reach. The page may
// read the files in and below its own folder; it may not lead the view to another document
// (links elsewhere are refused) and opens no windows. The view binds `url` and `reloadToken`
// (the application's count of file writes) and loads whenever loadRequested() is emitted.
// GUI thread only.
class WebPreviewModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(qint64 reloadToken READ reloadToken WRITE setReloadToken NOTIFY reloadTokenChanged)
    Q_PROPERTY(QQuickWebEngineProfile* profile READ profile CONSTANT)
    // Why no page is shown: the file is not loaded as one (a folder, a FIFO, a device), or its
    // renderer process ended; empty while the page shows.
    Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)

public:
    explicit WebPreviewModel(QObject* parent = nullptr);
    ~WebPreviewModel() override;

    const QUrl& url() const { return m_url; }
    void setUrl(const QUrl& url);
    qint64 reloadToken() const { return m_reloadToken; }
    void setReloadToken(qint64 token);
    // A private profile whose file requests stop at the page's folder.
    // Made on first use, so the model works without the web engine until a view needs it.
    QQuickWebEngineProfile* profile();
    const QString& problem() const { return m_problem; }

    // True when the view may go to `url`: frames other than the main one may, the main frame
    // only to a file in or below the previewed file's folder.
    Q_INVOKABLE bool allowsNavigation(const QUrl& url, bool isMainFrame) const;
    // The view's renderer process ended (status as WebEngineView.RenderProcessTerminationStatus):
    // the page is gone, so `problem` says why until the next load.
    Q_INVOKABLE void rendererEnded(int status, int exitCode);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void urlChanged();
    void reloadTokenChanged();
    void problemChanged();
    // Load (or reload) `url` now.
    void loadRequested(const QUrl& url);

private:
    // Loads when the file or the token differs from the last load, unless the file is not a
    // regular file: the engine would wait on a FIFO or device forever, showing the page before.
    void loadIfNeeded();
    void setProblem(const QString& problem);

    QUrl m_url;
    qint64 m_reloadToken = 0;
    bool m_complete = false;
    bool m_loadedOnce = false;
    QUrl m_lastUrl;
    qint64 m_lastToken = -1;
    QString m_problem;
    std::unique_ptr<FolderRequestGuard> m_guard;
    std::unique_ptr<QQuickWebEngineProfile> m_profile;
};

} // namespace qm
