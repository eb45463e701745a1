#pragma once

#include "agent/agent_session.h"
#include "ui/agent/session_binding.h"
#include "ui/agent/attachment_list_model.h"
#include "ui/agent/image_loader.h"
#include "ui/agent/panel_rules.h"
#include "ui/agent/transcript_selection.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantList>

namespace qm {


// The composer's state and rules: the text being typed, the attached images, and what the
// editor, the attach button and the send/stop button look like for the session's status. The
// QML composer binds these and forwards keys, clicks, drops and pastes.
//
// Threading: GUI thread only; images are prepared by an ImageLoader off the GUI thread.
// A paste of at least this many characters is held beside the editor instead of in it: laying
// out megabytes in the editor freezes the window and takes gigabytes.
inline constexpr qsizetype kLargePasteCharacters = 64 * 1024;

class ComposerModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(qm::AttachmentListModel* attachments READ attachments CONSTANT)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(bool placeholderVisible READ placeholderVisible NOTIFY textChanged)
    Q_PROPERTY(bool editorEnabled READ editorEnabled NOTIFY lookChanged)
    Q_PROPERTY(QString placeholder READ placeholder NOTIFY lookChanged)
    Q_PROPERTY(bool acceptsImages READ acceptsImages NOTIFY lookChanged)
    Q_PROPERTY(bool attachEnabled READ attachEnabled NOTIFY lookChanged)
    Q_PROPERTY(QColor attachColor READ attachColor NOTIFY lookChanged)
    Q_PROPERTY(QString attachTooltip READ attachTooltip NOTIFY lookChanged)
    Q_PROPERTY(QString sendSymbol READ sendSymbol NOTIFY lookChanged)
    Q_PROPERTY(QColor sendColor READ sendColor NOTIFY lookChanged)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY lookChanged)
    Q_PROPERTY(int pendingImages READ pendingImages NOTIFY pendingImagesChanged)
    // "Pasted text · 10.0 MB" while a large paste waits beside the editor; empty otherwise.
    Q_PROPERTY(QString pastedTextLabel READ pastedTextLabel NOTIFY pastedTextChanged)

public:
    explicit ComposerModel(QObject* parent = nullptr);

    // The session that receives the messages; text and images stay when it changes.
    void setSession(AgentSession* session);
    AgentSession* session() const { return m_session; }

    const QString& text() const { return m_text; }
    void setText(const QString& text);
    AttachmentListModel* attachments() { return &m_attachments; }
    bool canSend() const;
    bool placeholderVisible() const { return m_text.isEmpty(); }
    const ComposerLook& look() const { return m_look; }
    bool editorEnabled() const { return m_look.editorEnabled; }
    QString placeholder() const { return m_look.placeholder; }
    bool acceptsImages() const;
    bool attachEnabled() const { return m_look.attachEnabled; }
    QColor attachColor() const { return toneColor(m_look.attachTone); }
    QString attachTooltip() const { return m_look.attachTooltip; }
    QString sendSymbol() const { return m_look.sendSymbol; }
    QColor sendColor() const { return toneColor(m_look.sendTone); }
    bool sendEnabled() const { return m_look.sendEnabled; }
    int pendingImages() const { return m_loader.pendingJobs(); }
    const QString& pastedText() const { return m_pastedText; }
    QString pastedTextLabel() const;

    // While streaming: stops the turn and keeps text and images. Otherwise sends the trimmed
    // text and the images and clears both; with nothing to send, or when the session does not
    // take the message, nothing changes.
    Q_INVOKABLE void sendOrStop();
    // The Return key: true when it is taken (sendOrStop() then runs on a later turn of the
    // event loop); false with Shift held, so the editor inserts a line break.
    Q_INVOKABLE bool handleReturnKey(int modifiers);
    Q_INVOKABLE void removeAttachment(int row);
    // Chosen files, in the chooser's order; files that are not images are skipped.
    Q_INVOKABLE void addChosenFiles(const QList<QUrl>& urls);
    // Dropped files and image data; each is added as soon as it is ready. Refused (false) while
    // the model cannot read images.
    Q_INVOKABLE bool dropImages(const QList<QUrl>& urls, const QVariantList& imageData);
    // Takes images or image files from the clipboard. False when there is none or the model
    // cannot read images, so the editor pastes text as usual.
    Q_INVOKABLE bool pasteImages();
    // Takes the clipboard's text when it is a large paste (kLargePasteCharacters or more): it is
    // held beside the editor and sent after the typed text, on a line of its own. False for a
    // smaller text, which the editor pastes as usual.
    Q_INVOKABLE bool pasteLargeText();
    // The same for a given text.
    bool takeLargePaste(const QString& text);
    // The primary selection, pasted with the middle button, and dropped text take the same path:
    // true when a large text is held; false for a smaller one (the editor inserts it) and while
    // the editor is closed for an approval (nothing is taken).
    Q_INVOKABLE bool pasteLargeSelection();
    Q_INVOKABLE bool dropLargeText(const QString& text);
    Q_INVOKABLE void removePastedText();
    // The transcript whose selection the copy key takes when the editor has none of its own.
    void setTranscriptSelection(TranscriptSelection* selection) { m_transcriptSelection = selection; }
    // The copy key in the editor: with no text selected there, copies the transcript's
    // selection and returns true; false leaves the key to the editor.
    Q_INVOKABLE bool copyTranscriptSelection(bool editorHasSelection) const;
    // What a send hands to the session: the typed text and the held paste, trimmed.
    QString messageText() const;
    // Appends images under the cap of four.
    void appendAttachments(const QList<PreparedImage>& images);

signals:
    void textChanged();
    void canSendChanged();
    void lookChanged();
    void pendingImagesChanged();
    void pastedTextChanged();

private:
    void refresh();

    SessionBinding m_session;
    QString m_text;
    QString m_pastedText;
    bool m_pastedHasContent = false; // not only blanks
    AttachmentListModel m_attachments;
    ImageLoader m_loader;
    ComposerLook m_look;
    bool m_canSend = false;
    QPointer<TranscriptSelection> m_transcriptSelection;
};

} // namespace qm
