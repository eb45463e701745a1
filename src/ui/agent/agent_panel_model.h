#pragma once

#include "agent/agent_session.h"
#include "ui/agent/session_binding.h"
#include "ui/agent/approval_list_model.h"
#include "ui/agent/composer_model.h"
#include "ui/agent/streaming_view_model.h"
#include "ui/agent/token_bar_model.h"
#include "ui/agent/transcript_selection.h"
#include "ui/agent/transcript_view_model.h"

#include <QColor>
#include <QObject>
#include <QQmlParserStatus>
#include <QVariantMap>

#include <memory>

namespace qm {

class MessageImageStore;

// Everything the agent panel shows of one session, as view-models for its QML: the header's
// status and model, the transcript rows, the streaming bubble or working indicator, the approval
// cards, the token bar and the composer. Giving it another session shows that one; the composer
// keeps what was typed.
//
// Threading: GUI thread only.
// Not final: QML makes it through a class of its own.
class AgentPanelModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(qm::AgentSession* session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(qm::TranscriptViewModel* transcript READ transcript CONSTANT)
    Q_PROPERTY(qm::StreamingViewModel* streaming READ streaming CONSTANT)
    Q_PROPERTY(qm::ApprovalListModel* approvals READ approvals CONSTANT)
    Q_PROPERTY(qm::TokenBarModel* tokenBar READ tokenBar CONSTANT)
    Q_PROPERTY(qm::ComposerModel* composer READ composer CONSTANT)
    Q_PROPERTY(qm::TranscriptSelection* selection READ selection CONSTANT)
    Q_PROPERTY(QString statusMark READ statusMark NOTIFY statusChanged)
    Q_PROPERTY(QColor statusColor READ statusColor NOTIFY statusChanged)
    Q_PROPERTY(QString statusTooltip READ statusTooltip NOTIFY statusChanged)
    Q_PROPERTY(bool stopVisible READ stopVisible NOTIFY statusChanged)
    Q_PROPERTY(QString modelName READ modelName NOTIFY modelChanged)
    Q_PROPERTY(bool visionSupported READ visionSupported NOTIFY modelChanged)
    Q_PROPERTY(QString projectPath READ projectPath NOTIFY sessionChanged)

public:
    explicit AgentPanelModel(QObject* parent = nullptr);
    ~AgentPanelModel() override;

    void classBegin() override;
    void componentComplete() override {}

    AgentSession* session() const { return m_session; }
    void setSession(AgentSession* session);

    TranscriptViewModel* transcript() { return &m_transcript; }
    StreamingViewModel* streaming() { return &m_streaming; }
    ApprovalListModel* approvals() { return &m_approvals; }
    TokenBarModel* tokenBar() { return &m_tokenBar; }
    ComposerModel* composer() { return &m_composer; }
    TranscriptSelection* selection() { return &m_selection; }
    // The image data of the shown user messages, for the message image provider. Made in QML,
    // the model shares the store of its engine's provider (installing one when needed).
    const std::shared_ptr<MessageImageStore>& images() const { return m_images; }

    // "filledCircle", "spinningRing" or "outlinedCircle".
    QString statusMark() const;
    QColor statusColor() const;
    QString statusTooltip() const;
    bool stopVisible() const;
    QString modelName() const;
    bool visionSupported() const;
    QString projectPath() const;

    // The header's stop button.
    Q_INVOKABLE void stop();
    // The resume menu's items for the application's stored-session list (see session_menu.h).
    Q_INVOKABLE QVariantList resumeMenuEntries(const QVariantList& storedSessions) const;

signals:
    void sessionChanged();
    void statusChanged();
    void modelChanged();

private:
    SessionBinding m_session;
    std::shared_ptr<MessageImageStore> m_images;
    TranscriptViewModel m_transcript;
    StreamingViewModel m_streaming;
    ApprovalListModel m_approvals;
    TokenBarModel m_tokenBar;
    ComposerModel m_composer;
    TranscriptSelection m_selection;
};

} // namespace qm
