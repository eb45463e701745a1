/*
 * Holds what the user is about to send (typed text, a large paste kept apart, and images) and
 * derives from it how the composer's controls look. Changes to the text, the paste, the
 * attachments or the session end in refresh(), which recomputes the look and signals just real
 * differences. Images from files, drops and the clipboard go to the loader and come back through
 * appendAttachments(). sendOrStop() stops a streaming turn or hands everything to the session, and
 * empties the composer once the message has been taken.
 */
#include "ui/agent/composer_model.h"

#include "agent/agent_session.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QMimeData>

#include <algorithm>

namespace qm {

namespace {

QList<ImageSource> localFiles(const QList<QUrl>& urls)
{
    QList<ImageSource> sources;
    for (const QUrl& url : urls) {
        // URLs that are not local files are left out, so a drop or paste of web links alone adds
        // no source here.
        if (url.isLocalFile())
            sources.append(url.toLocalFile());
    }
    return sources;
}

// Without a session the look is computed as for idle; refresh() then disables sending separately.
AgentStatus::Kind statusOf(const AgentSession* session)
{
    return session ? session->status().kind : AgentStatus::Kind::idle;
}

} // namespace

ComposerModel::ComposerModel(QObject* parent)
    : QObject(parent)
{
    connect(&m_loader, &ImageLoader::loaded, this, &ComposerModel::appendAttachments);
    connect(&m_loader, &ImageLoader::idle, this, &ComposerModel::pendingImagesChanged);
    connect(&m_attachments, &AttachmentListModel::countChanged, this, &ComposerModel::refresh);
    // Fills in the look before anything is bound to it, while there is still no session.
    refresh();
}

void ComposerModel::setSession(AgentSession* session)
{
    if (!m_session.rebind(session))
        return;
    m_session.connect(&AgentSession::statusChanged, this, &ComposerModel::refresh);
    m_session.connect(&AgentSession::modelChanged, this, &ComposerModel::refresh);
    m_session.connect(&AgentSession::loadingChanged, this, &ComposerModel::refresh);
    // Switching sessions emits none of the signals connected above, so the new status and model
    // are read here.
    refresh();
}

void ComposerModel::setText(const QString& text)
{
    // Stops an editor bound in both directions from echoing the same text back endlessly.
    if (text == m_text)
        return;
    m_text = text;
    emit textChanged();
    refresh();
}

bool ComposerModel::canSend() const
{
    // The flag is kept from the time of the paste, so a keystroke does not scan megabytes of held
    // text again.
    return m_pastedHasContent || composerCanSend(m_text, m_attachments.rowCount());
}

bool ComposerModel::acceptsImages() const
{
    return m_session && m_session->modelInfo().supportsVision();
}

void ComposerModel::refresh()
{
    const bool can = canSend();
    // canSend() is computed afresh on each call; m_canSend just remembers the last announced
    // value, to tell whether the signal is due.
    if (can != m_canSend) {
        m_canSend = can;
        emit canSendChanged();
    }
    const QString modelName = m_session ? m_session->modelInfo().displayName : QString();
    ComposerLook look = composerLook(statusOf(m_session), acceptsImages(), modelName, can);
    if (!m_session || !m_session->acceptsMessages())
        look.sendEnabled = false;
    if (!(look == m_look)) {
        m_look = std::move(look);
        emit lookChanged();
    }
}

void ComposerModel::sendOrStop()
{
    if (!m_session)
        return;
    const AgentStatus::Kind status = statusOf(m_session);
    if (status == AgentStatus::Kind::streaming) {
        m_session->stop();
        return;
    }
    if (status == AgentStatus::Kind::awaitingApproval || !canSend())
        return;
    // A longer message list is the sign that the session took the message, so the count must be
    // read before send().
    const auto before = m_session->messages().size();
    m_session->send(messageText(), m_attachments.pngData());
    if (m_session->messages().size() == before)
        return; // not taken: keep what was typed
    // Clearing comes last, because messageText() and pngData() read these same members for the
    // send.
    setText(QString());
    removePastedText();
    m_attachments.clear();
}

QString ComposerModel::messageText() const
{
    if (m_pastedText.isEmpty())
        return m_text.trimmed();
    const QString typed = m_text.trimmed();
    // Typed "Fix this " with a held "a\n" gives "Fix this\na"; a paste alone gets no leading line
    // break.
    return (typed.isEmpty() ? m_pastedText : typed + u'\n' + m_pastedText).trimmed();
}

QString ComposerModel::pastedTextLabel() const
{
    if (m_pastedText.isEmpty())
        return {};
    // The label counts UTF-8 bytes, whereas the threshold for a large paste counts UTF-16 units,
    // so the two can differ for the same text.
    const qint64 bytes = m_pastedText.toUtf8().size();
    return QStringLiteral("Pasted text · %1")
        .arg(QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat));
}

bool ComposerModel::pasteLargeText()
{
    return takeLargePaste(QGuiApplication::clipboard()->text());
}

bool ComposerModel::pasteLargeSelection()
{
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (!m_look.editorEnabled || !clipboard->supportsSelection())
        return false;
    return takeLargePaste(clipboard->text(QClipboard::Selection));
}

bool ComposerModel::copyTranscriptSelection(bool editorHasSelection) const
{
    return !editorHasSelection && m_transcriptSelection && m_transcriptSelection->copy();
}

bool ComposerModel::dropLargeText(const QString& text)
{
    return m_look.editorEnabled && takeLargePaste(text);
}

bool ComposerModel::takeLargePaste(const QString& text)
{
    if (text.size() < kLargePasteCharacters)
        return false;
    // A second large paste is added below the first instead of replacing it.
    m_pastedText = m_pastedText.isEmpty() ? text : m_pastedText + u'\n' + text;
    // Just the new text is scanned, and not even that once content was found. A paste of blanks is
    // held but does not by itself make the message sendable.
    m_pastedHasContent = m_pastedHasContent
                         || std::any_of(text.cbegin(), text.cend(), [](QChar c) { return !c.isSpace(); });
    emit pastedTextChanged();
    refresh();
    return true;
}

void ComposerModel::removePastedText()
{
    if (m_pastedText.isEmpty())
        return;
    m_pastedText.clear();
    m_pastedHasContent = false;
    emit pastedTextChanged();
    refresh();
}

bool ComposerModel::handleReturnKey(int modifiers)
{
    if (!returnKeySends(Qt::KeyboardModifiers(modifiers)))
        return false;
    // Queued so that the key handler returns before sendOrStop() can clear the text the editor is
    // showing.
    QMetaObject::invokeMethod(this, &ComposerModel::sendOrStop, Qt::QueuedConnection);
    return true;
}

void ComposerModel::removeAttachment(int row)
{
    m_attachments.remove(row);
}

void ComposerModel::addChosenFiles(const QList<QUrl>& urls)
{
    // Thirty chosen screenshots are not all decoded and scaled for the four that fit.
    m_loader.loadInOrder(localFiles(urls), kMaxAttachments - m_attachments.rowCount());
    // The loader's connected signals report results and the idle state, so the start of new jobs
    // is announced here.
    emit pendingImagesChanged();
}

bool ComposerModel::dropImages(const QList<QUrl>& urls, const QVariantList& imageData)
{
    if (!acceptsImages())
        return false;
    QList<ImageSource> sources = localFiles(urls);
    for (const QVariant& data : imageData) {
        if (data.canConvert<QByteArray>())
            sources.append(data.toByteArray());
    }
    // The limit counts the rows present now; images still loading are not in it, and append()
    // applies the cap again when they arrive.
    m_loader.loadEach(sources, kMaxAttachments - m_attachments.rowCount());
    emit pendingImagesChanged();
    return true;
}

bool ComposerModel::pasteImages()
{
    if (!acceptsImages())
        return false;
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    if (!mime)
        return false;
    QList<ImageSource> sources = localFiles(mime->urls());
    for (const QString& format : mime->formats()) {
        // A clipboard often offers one picture in several formats. Taking the first, and none when
        // files were found, keeps it from being attached more than once.
        if (format.startsWith(u"image/") && sources.isEmpty()) {
            sources.append(mime->data(format));
            break;
        }
    }
    // The last resort is an image that the clipboard offers without a file or an image/ format.
    if (sources.isEmpty() && mime->hasImage())
        sources.append(qvariant_cast<QImage>(mime->imageData()));
    if (sources.isEmpty())
        return false;
    m_loader.loadEach(sources);
    emit pendingImagesChanged();
    return true;
}

void ComposerModel::appendAttachments(const QList<PreparedImage>& images)
{
    m_attachments.append(images);
}

} // namespace qm
