#pragma once

#include <QMutex>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

namespace qm {

// Refuses file: requests outside the folder of the page being checked (the page itself and
// anything below its folder pass; symbolic links are judged by where they lead), and every FIFO,
// device or socket, which the engine would wait on or read for ever. Requests of
// other schemes pass, so pages may load scripts from the network.
class FolderRequestGuard final : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    // Sets the page whose folder is allowed from now on. Any thread.
    void allowPage(const QUrl& page);

    // True when a request for this URL may proceed. Any thread.
    bool allows(const QUrl& url) const;

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    mutable QMutex m_mutex;
    QUrl m_page;     // guarded by m_mutex
    QString m_folder; // guarded by m_mutex; canonical, empty when no local page is set
};

} // namespace qm
