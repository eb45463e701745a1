#pragma once

#include "agent/agent_session.h"
#include "ui/agent/call_summary.h"
#include "ui/agent/session_binding.h"
#include "model/conversation.h"

#include <QAbstractListModel>
#include <QHash>
#include <QObject>
#include <QSet>

#include <memory>
#include <optional>

namespace qm {

class MessageImageStore;

namespace transcript_row {
Q_NAMESPACE

// Which delegate draws a transcript row.
enum class Kind { userBubble, assistantTurn, toolResult, notice, hidden };
Q_ENUM_NS(Kind)

} // namespace transcript_row

// The transcript of a session as the panel draws it: one row per message with a delegate kind
// and ready-made texts, marks and colours, so QML never looks at raw message content. Rows are
// only inserted as the session's transcript grows; a tool row's outcome and a disclosure's state
// change through dataChanged() of their own row, never through a reset, so delegates keep their
// state while a reply streams. The model is reset only when it is given another session.
//
// Threading: GUI thread only.
class TranscriptViewModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    // The session's stored history is being loaded; the rows come when it is.
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(double loadProgress READ loadProgress NOTIFY loadingChanged)
    Q_PROPERTY(QString loadingText READ loadingText NOTIFY loadingChanged)

public:
    enum Roles {
        KindRole = Qt::UserRole + 1, // the name of a transcript_row::Kind ("userBubble", …)
        MessageIdRole,
        TextRole,              // the visible text, plain ("" when none)
        TextBlocksRole,        // the same cut into blocks at line breaks (see splitTextBlocks())
        ReasoningRole,         // an assistant turn's reasoning ("" when none)
        ReasoningExpandedRole, // the "Thinking" disclosure; writable
        ImagesRole,            // image URLs of a user message's attachments
        ToolRowsRole,          // list of {callId, name, path, moreLines, status, symbol, color}
        ResultTextRole,        // a tool result's first 120 user-perceived characters
        ResultSymbolRole,      // "checkmark" or "xmark.circle"
        ResultColorRole,
        ReasoningBlocksRole,   // the reasoning cut into blocks like the text
    };

    explicit TranscriptViewModel(std::shared_ptr<MessageImageStore> images, QObject* parent = nullptr);
    ~TranscriptViewModel() override;

    void setSession(AgentSession* session);
    // Where the user messages' image data goes for the image provider (data already put there
    // moves along).
    void setImageStore(std::shared_ptr<MessageImageStore> images);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QHash<int, QByteArray> roleNames() const override;

    Q_INVOKABLE void setReasoningExpanded(int row, bool expanded);

    bool loading() const { return m_session && m_session->isLoading(); }
    double loadProgress() const { return m_session ? m_session->loadProgress() : 1.0; }
    // "Loading the conversation… 40%".
    QString loadingText() const;

signals:
    void countChanged();
    void loadingChanged();

private:
    // A tool call of a row, the outcome of its result once a result has answered it, and the
    // argument its row shows (read once: the arguments can be megabytes long; long ones are read
    // on the global pool, the row showing its call without the argument until then).
    struct Call {
        QString id;
        std::optional<bool> resultIsError;
        ToolRowSummary summary;
    };
    struct Row {
        transcript_row::Kind kind;
        QList<Call> calls;
        bool reasoningExpanded = false;
    };

    void rebuild();
    void dropImages();
    void appendRows(int first, int last);
    // Describes a new row; a tool result answers the latest unanswered call with its id (ids may
    // repeat across turns) and returns that call's row, or -1.
    Row describe(const Message& message, int row, int* answeredRow);
    // The summary of a call's arguments, read at once when they are short; otherwise read off the
    // GUI thread and put into the row when done.
    ToolRowSummary summarize(const ToolCall& call, int row, int callIndex);
    void takeSummary(quint64 generation, int row, int callIndex, const ToolRowSummary& summary);
    QVariantList toolRows(const Row& row, const Message& message) const;
    // Rows whose tool outcome may have changed: those with the given unanswered calls, or with
    // any unanswered call when `allOpen`.
    void refreshToolRows(const QSet<QString>& callIds, bool allOpen);
    void onApprovalsChanged();
    QSet<QString> pendingCallIds() const;

    SessionBinding m_session;
    std::shared_ptr<MessageImageStore> m_images;
    QStringList m_imageKeys; // what this model put into m_images
    QList<Row> m_rows;
    QHash<QString, QList<int>> m_openCalls; // rows of unanswered calls by id, oldest first
    QSet<QString> m_pendingCalls;           // ids of calls waiting for approval
    bool m_streaming = false;
    quint64 m_generation = 0; // raised by every rebuild: summaries read for older rows go nowhere
};

} // namespace qm
