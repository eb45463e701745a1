/*
 * Gathers what the panel shows of one session and spreads a change of session to the models it
 * owns. setSession is the centre: it rebinds, connects to the new session's signals, hands the
 * session to the child models, clears the selection and announces the change. The status getters
 * hold no copy; they read the session at each call and count a missing one as idle.
 */
#include "ui/agent/agent_panel_model.h"

#include "agent/agent_session.h"
#include "ui/agent/message_images.h"
#include "ui/agent/panel_rules.h"
#include "ui/agent/session_menu.h"

#include <QMetaEnum>
#include <QQmlEngine>

namespace qm {

namespace {

AgentStatus::Kind statusOf(const AgentSession* session)
{
    return session ? session->status().kind : AgentStatus::Kind::idle;
}

} // namespace

AgentPanelModel::AgentPanelModel(QObject* parent)
    : QObject(parent)
    , m_images(std::make_shared<MessageImageStore>())
    , m_transcript(m_images)
{
    // The streaming bubble's blocks start again for a new text: a selection in them is gone.
    connect(m_streaming.blocks(), &QAbstractItemModel::rowsRemoved, &m_selection, &TranscriptSelection::forgetStreaming);
    m_composer.setTranscriptSelection(&m_selection);
}

AgentPanelModel::~AgentPanelModel() = default;

// QML calls this before it sets any property, so the shared image store is in place before a
// session bound in QML arrives.
void AgentPanelModel::classBegin()
{
    // A model made outside QML has no engine and keeps the private store from its constructor.
    QQmlEngine* engine = qmlEngine(this);
    if (!engine)
        return;
    auto* provider = dynamic_cast<MessageImageProvider*>(engine->imageProvider(QLatin1String(MessageImageProvider::kProviderId)));
    if (!provider) {
        provider = new MessageImageProvider(std::make_shared<MessageImageStore>());
        engine->addImageProvider(QLatin1String(MessageImageProvider::kProviderId), provider); // the engine owns it
    }
    m_images = provider->store();
    // The transcript was built with the constructor's store and must switch together with
    // m_images, or the two would use different stores.
    m_transcript.setImageStore(m_images);
}

void AgentPanelModel::setSession(AgentSession* session)
{
    if (!m_session.rebind(session))
        return;
    m_session.connect(&AgentSession::statusChanged, this, &AgentPanelModel::statusChanged);
    m_session.connect(&AgentSession::modelChanged, this, &AgentPanelModel::modelChanged);
    // A session that goes away leaves an empty panel.
    m_session.connect(&QObject::destroyed, this, [this] { setSession(nullptr); });
    m_transcript.setSession(session);
    m_streaming.setSession(session);
    m_approvals.setSession(session);
    m_tokenBar.setSession(session);
    m_composer.setSession(session);
    m_selection.clear();
    // The signals come last, so a handler that reads the child models finds them already on the
    // new session. Status and model are announced too, because their getters now read another
    // session.
    emit sessionChanged();
    emit statusChanged();
    emit modelChanged();
}

QString AgentPanelModel::statusMark() const
{
    // The enumerator's own name is the text QML receives, so renaming a StatusMark value changes
    // what QML has to compare with.
    return QString::fromLatin1(QMetaEnum::fromType<StatusMark>().valueToKey(int(statusLook(statusOf(m_session)).mark)));
}

QColor AgentPanelModel::statusColor() const
{
    return toneColor(statusLook(statusOf(m_session)).tone);
}

QString AgentPanelModel::statusTooltip() const
{
    return statusLook(statusOf(m_session)).tooltip;
}

bool AgentPanelModel::stopVisible() const
{
    return statusOf(m_session) == AgentStatus::Kind::streaming;
}

QString AgentPanelModel::modelName() const
{
    return m_session ? m_session->modelInfo().displayName : QString();
}

bool AgentPanelModel::visionSupported() const
{
    return m_session && m_session->modelInfo().supportsVision();
}

QString AgentPanelModel::projectPath() const
{
    return m_session ? m_session->projectPath() : QString();
}

void AgentPanelModel::stop()
{
    if (m_session)
        m_session->stop();
}

QVariantList AgentPanelModel::resumeMenuEntries(const QVariantList& storedSessions) const
{
    // The qualifier is needed: inside the class the plain name finds this method, which hides the
    // free function.
    return qm::resumeMenuEntries(storedSessions, QDateTime::currentDateTime());
}

} // namespace qm
