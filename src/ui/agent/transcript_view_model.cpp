/*
 * Presents a session's messages as display rows, pairing tool calls with the results that arrive
 * in later messages. Each row keeps only derived state; texts are read from the session when
 * data() is asked, so row numbers must match message numbers. New messages pass through
 * appendRows() and describe(), while a new session or a reset transcript goes through rebuild().
 * Calls without a result are indexed by id in m_openCalls, which tells which rows to repaint when
 * approvals, streaming or results change. Long call arguments are summarized in the background and
 * delivered through takeSummary().
 */
#include "ui/agent/transcript_view_model.h"

#include "agent/agent_session.h"
#include "ui/agent/call_summary.h"
#include "ui/agent/display_text.h"
#include "ui/agent/message_images.h"
#include "ui/agent/panel_rules.h"
#include "ui/workspace/background.h"
#include "platform/logging.h"

#include <QMetaEnum>
#include <QVariantMap>

namespace qm {

namespace {

using transcript_row::Kind;

// Counted in graphemes, so the cut never splits a character made of several code points.
constexpr int kResultGraphemes = 120;

// Role and content must agree for a row to show: a notice counts only under the system role, and a
// tool message only with a result. Any other pairing stays in the list as hidden, which keeps row
// numbers equal to message numbers.
Kind kindOf(const Message& message)
{
    switch (message.role) {
    case Role::user:
        return Kind::userBubble;
    case Role::assistant:
        return std::holds_alternative<content::Composite>(message.content)
                || std::holds_alternative<content::Text>(message.content)
                || std::holds_alternative<content::ToolCalls>(message.content)
            ? Kind::assistantTurn
            : Kind::hidden;
    case Role::tool:
        return std::holds_alternative<content::ToolResultContent>(message.content) ? Kind::toolResult : Kind::hidden;
    case Role::system:
        return std::holds_alternative<content::Notice>(message.content) ? Kind::notice : Kind::hidden;
    }
    return Kind::hidden;
}

// Picks the text by content type, and for user input and notices also by role. Contents without a
// text of their own, such as bare tool calls, give an empty string.
QString shownText(const Message& message)
{
    const MessageContent& content = message.content;
    if (const auto* text = std::get_if<content::Text>(&content))
        return text->text;
    if (const auto* input = std::get_if<content::UserInput>(&content))
        return message.role == Role::user ? input->text : QString();
    if (const auto* composite = std::get_if<content::Composite>(&content))
        return composite->text.value_or(QString());
    if (const auto* notice = std::get_if<content::Notice>(&content))
        return message.role == Role::system ? notice->text : QString();
    return {};
}

QString reasoningOf(const Message& message)
{
    if (const auto* composite = std::get_if<content::Composite>(&message.content))
        return composite->reasoning.value_or(QString());
    return {};
}

QList<ToolCall> callsOf(const Message& message)
{
    if (message.role != Role::assistant)
        return {};
    if (const auto* calls = std::get_if<content::ToolCalls>(&message.content))
        return calls->calls;
    if (const auto* composite = std::get_if<content::Composite>(&message.content))
        return composite->toolCalls;
    return {};
}

// The pointer refers into `message`, so it must not be kept beyond that message's lifetime.
const ToolResult* resultOf(const Message& message)
{
    if (message.role != Role::tool)
        return nullptr;
    const auto* result = std::get_if<content::ToolResultContent>(&message.content);
    return result ? &result->result : nullptr;
}

// The message id plus the image's position, for example "<id>/0" for the first image. Storing an
// image and building its URL both use this key, so its form must change for both together.
QString imageKey(const Message& message, int position)
{
    return message.id.toString(QUuid::WithoutBraces) + u'/' + QString::number(position);
}

} // namespace

TranscriptViewModel::TranscriptViewModel(std::shared_ptr<MessageImageStore> images, QObject* parent)
    : QAbstractListModel(parent)
    , m_images(std::move(images))
{
}

TranscriptViewModel::~TranscriptViewModel()
{
    // The store is shared and may outlive this model, so the images put there have to be taken out
    // by key.
    dropImages();
}

void TranscriptViewModel::dropImages()
{
    if (m_images)
        m_images->remove(m_imageKeys);
    m_imageKeys.clear();
}

void TranscriptViewModel::setImageStore(std::shared_ptr<MessageImageStore> images)
{
    // Must run before the pointer is replaced, or the recorded keys would be removed from the new
    // store and the images would stay in the old one.
    dropImages();
    m_images = std::move(images);
    if (!m_session || !m_images)
        return;
    // Rows already described put their images in the previous store, if any, so the new one is
    // filled from the messages again.
    for (const Message& message : m_session->messages()) {
        if (const auto* input = std::get_if<content::UserInput>(&message.content)) {
            for (int i = 0; i < input->imageData.size(); ++i) {
                m_images->put(imageKey(message, i), input->imageData.at(i));
                m_imageKeys << imageKey(message, i);
            }
        }
    }
}

void TranscriptViewModel::setSession(AgentSession* session)
{
    if (!m_session.rebind(session))
        return;
    if (session) {
        TranscriptModel* transcript = session->transcript();
        // These signals come from the transcript and not from the session itself, so the
        // connections are handed to the binding with keep(), to be dropped when the session
        // changes.
        m_session.keep(connect(transcript, &QAbstractItemModel::rowsInserted, this,
                               [this](const QModelIndex&, int first, int last) { appendRows(first, last); }));
        m_session.keep(connect(transcript, &QAbstractItemModel::modelReset, this, &TranscriptViewModel::rebuild));
    }
    m_session.connect(&AgentSession::loadingChanged, this, &TranscriptViewModel::loadingChanged);
    m_session.connect(&AgentSession::pendingApprovalsChanged, this, &TranscriptViewModel::onApprovalsChanged);
    m_session.connect(&AgentSession::statusChanged, this, [this] {
        const bool streaming = m_session->status().kind == AgentStatus::Kind::streaming;
        // Only the change into or out of streaming matters here, since m_streaming is an input to
        // the status of the tool rows. Other status changes repaint nothing.
        if (streaming != m_streaming) {
            m_streaming = streaming;
            refreshToolRows({}, true);
        }
    });
    // Also runs for a null session, which empties the list.
    rebuild();
    emit loadingChanged();
}

QString TranscriptViewModel::loadingText() const
{
    return QStringLiteral("Loading the conversation… %1%").arg(qRound(loadProgress() * 100));
}

void TranscriptViewModel::rebuild()
{
    const int before = rowCount();
    beginResetModel();
    m_rows.clear();
    // Summaries still being computed carry the old number and are discarded by takeSummary(),
    // since their row numbers now mean other messages.
    ++m_generation;
    m_openCalls.clear();
    // Comes before the loop, because describe() stores the images of the new messages and records
    // their keys afresh.
    dropImages();
    m_pendingCalls = pendingCallIds();
    m_streaming = m_session && m_session->status().kind == AgentStatus::Kind::streaming;
    if (m_session) {
        const QList<Message>& messages = m_session->messages();
        m_rows.reserve(messages.size());
        // Goes in message order, because a result looks for its call among the rows already
        // described. No answered row is asked for: the model reset makes views read everything
        // again.
        for (int row = 0; row < messages.size(); ++row)
            m_rows.append(describe(messages.at(row), row, nullptr));
    }
    endResetModel();
    if (rowCount() != before)
        emit countChanged();
}

// Builds the row for one message and also updates shared state: it registers the message's calls
// as open, closes the call a result answers, and stores images. It must run once per message, in
// order, with `row` being the index the returned row will take. `answeredRow`, when given,
// receives the row of the answered call, or -1.
TranscriptViewModel::Row TranscriptViewModel::describe(const Message& message, int row, int* answeredRow)
{
    Row described{kindOf(message), {}, false};
    for (const ToolCall& call : callsOf(message)) {
        // The list's size before the append is the new call's index, which a late summary uses to
        // find its place.
        described.calls.append({call.id, std::nullopt, summarize(call, row, int(described.calls.size()))});
        // One id can be open in several rows, so each id maps to a list of rows.
        m_openCalls[call.id].append(row);
    }
    if (answeredRow)
        *answeredRow = -1;
    if (const ToolResult* result = resultOf(message)) {
        // A result whose call id is unknown or already answered changes no other row.
        const auto open = m_openCalls.find(result->callID);
        if (open != m_openCalls.end() && !open->isEmpty()) {
            // The latest row with this id takes the result. If rows 2 and 6 both hold an open call
            // "a", the first result goes to row 6 and the next to row 2.
            const int callRow = open->takeLast();
            // An id without open rows is removed, so the map lists unanswered calls only.
            if (open->isEmpty())
                m_openCalls.erase(open);
            Row& answered = callRow == row ? described : m_rows[callRow];
            for (Call& call : answered.calls) {
                // Tests whether a result has been recorded, not whether it was an error: a success
                // stores false, which still counts as answered. Two calls with the same id in one
                // row are therefore answered one after the other.
                if (call.id == result->callID && !call.resultIsError) {
                    call.resultIsError = result->isError;
                    break;
                }
            }
            if (answeredRow)
                *answeredRow = callRow;
        }
    }
    if (const auto* input = std::get_if<content::UserInput>(&message.content); input && m_images) {
        for (int i = 0; i < input->imageData.size(); ++i) {
            m_images->put(imageKey(message, i), input->imageData.at(i));
            m_imageKeys << imageKey(message, i);
        }
    }
    return described;
}

// Returns the summary at once for short arguments. For longer ones it returns an empty summary and
// starts background work that fills it in later, so one huge call does not block the GUI thread.
ToolRowSummary TranscriptViewModel::summarize(const ToolCall& call, int row, int callIndex)
{
    if (call.arguments.size() <= kInlineSummaryBytes)
        return toolRowSummary(call.name, call.arguments).value_or(ToolRowSummary{});
    // The row is still being described: its summary must come later, whenever the work ends.
    thenLater(runInBackground(*QThreadPool::globalInstance(),
                              [name = call.name, arguments = call.arguments] {
                                  // Works on its own copies of name and arguments, because the
                                  // model belongs to the GUI thread and may change or go away
                                  // meanwhile.
                                  return toolRowSummary(name, arguments).value_or(ToolRowSummary{});
                              }),
              this, [this, generation = m_generation, row, callIndex](const ToolRowSummary& summary) {
                  takeSummary(generation, row, callIndex, summary);
              })
        .onFailed(this, [](const std::exception& error) {
            // The row then keeps its empty summary.
            qCWarning(lcApp) << "a call's arguments could not be read for its row:" << error.what();
        });
    return {};
}

void TranscriptViewModel::takeSummary(quint64 generation, int row, int callIndex, const ToolRowSummary& summary)
{
    // The list may have been rebuilt since the work began; the generation catches that even when
    // the row and call numbers still exist.
    if (generation != m_generation || row >= m_rows.size() || callIndex >= m_rows.at(row).calls.size())
        return;
    m_rows[row].calls[callIndex].summary = summary;
    const QModelIndex at = index(row);
    emit dataChanged(at, at, {ToolRowsRole});
}

// Handles rows the transcript has already inserted, so the session's messages include them by now.
void TranscriptViewModel::appendRows(int first, int last)
{
    if (!m_session || first != rowCount()) {
        rebuild(); // rows are only ever appended; anything else is a new list
        return;
    }
    const QList<Message>& messages = m_session->messages();
    QSet<int> answeredEarlier;
    // Opened before the loop, since describe() and the appends change m_rows; the views may read
    // the new rows only after endInsertRows().
    beginInsertRows({}, first, last);
    for (int row = first; row <= last; ++row) {
        int answered = -1;
        m_rows.append(describe(messages.at(row), row, &answered));
        // Only rows that existed before this insertion need a repaint. When rows 5 to 7 arrive and
        // row 6 answers a call in row 3, row 3 is noted; an answer to a call in row 5 is not, as
        // that row is new anyway.
        if (answered >= 0 && answered < first)
            answeredEarlier.insert(answered);
    }
    endInsertRows();
    emit countChanged();
    // A result answers a call drawn in an earlier row.
    for (int row : std::as_const(answeredEarlier)) {
        // Sent after the insertion has ended, when the views' row numbers are valid again.
        const QModelIndex at = index(row);
        emit dataChanged(at, at, {ToolRowsRole});
    }
}

QSet<QString> TranscriptViewModel::pendingCallIds() const
{
    QSet<QString> ids;
    if (m_session) {
        for (const ToolApprovalRequest& request : m_session->pendingApprovals())
            ids.insert(request.call.id);
    }
    return ids;
}

// Repaints the rows of calls that began or stopped waiting for approval.
void TranscriptViewModel::onApprovalsChanged()
{
    QSet<QString> now = pendingCallIds();
    QSet<QString> changed = now;
    changed.unite(m_pendingCalls);
    // What remains is in exactly one of the two sets: going from {a, b} to {b, c} leaves {a, c}.
    changed.subtract(QSet<QString>(now).intersect(m_pendingCalls));
    // Stored before the repaint, because toolRows() reads m_pendingCalls when the views ask again.
    m_pendingCalls = std::move(now);
    if (!changed.isEmpty())
        refreshToolRows(changed, false);
}

// Looks only at calls without a result. A call that has just been answered is repainted by
// appendRows() instead.
void TranscriptViewModel::refreshToolRows(const QSet<QString>& callIds, bool allOpen)
{
    // A set, so a row with several matching calls is announced once.
    QSet<int> rows;
    for (auto it = m_openCalls.cbegin(); it != m_openCalls.cend(); ++it) {
        if (allOpen || callIds.contains(it.key()))
            rows.unite(QSet<int>(it->cbegin(), it->cend()));
    }
    for (int row : std::as_const(rows)) {
        const QModelIndex at = index(row);
        emit dataChanged(at, at, {ToolRowsRole});
    }
}

int TranscriptViewModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

// Joins the message's calls with the state kept for them in the row, matched by position, since
// describe() built that list from the same calls in the same order.
QVariantList TranscriptViewModel::toolRows(const Row& row, const Message& message) const
{
    QVariantList rows;
    const QList<ToolCall> calls = callsOf(message);
    for (int i = 0; i < calls.size(); ++i) {
        const ToolCall& call = calls.at(i);
        // value() gives a default call, without result or summary, if the position does not exist.
        const Call described = row.calls.value(i);
        const std::optional<bool> isError = described.resultIsError;
        // A recorded result takes precedence: a call that has one is not passed on as pending,
        // even while its approval request is still listed.
        const ToolRowStatus status = toolRowStatus(isError, !isError && m_pendingCalls.contains(call.id), m_streaming);
        const ToolRowLook look = toolRowLook(status);
        const ToolRowSummary& summary = described.summary;
        rows << QVariantMap{{QStringLiteral("callId"), call.id},
                            {QStringLiteral("name"), shownToolName(call.name)},
                            {QStringLiteral("path"), summary.firstLine},
                            {QStringLiteral("moreLines"), summary.moreLines},
                            {QStringLiteral("status"), QVariant::fromValue(status)},
                            {QStringLiteral("symbol"), look.symbol},
                            {QStringLiteral("color"), toneColor(look.tone)}};
    }
    return rows;
}

QVariant TranscriptViewModel::data(const QModelIndex& index, int role) const
{
    // The index is checked against m_rows and then used on the session's messages as well, which
    // relies on both lists having the same order and on messages never being the shorter.
    if (!m_session || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = m_rows.at(index.row());
    const Message& message = m_session->messages().at(index.row());
    switch (role) {
    case KindRole:
        // Given as the enumerator's name, such as "userBubble", so QML can compare strings.
        return QString::fromLatin1(QMetaEnum::fromType<Kind>().valueToKey(int(row.kind)));
    case MessageIdRole:
        return message.id.toString(QUuid::WithoutBraces);
    case Qt::DisplayRole:
    case TextRole:
        // Results are read through ResultTextRole, and hidden rows show nothing.
        if (row.kind == Kind::toolResult || row.kind == Kind::hidden)
            return QString();
        // A pasted log of megabytes would be laid out whole in the bubble.
        return row.kind == Kind::userBubble ? bubbleText(shownText(message)) : shownText(message);
    case TextBlocksRole:
        return row.kind == Kind::assistantTurn ? splitTextBlocks(shownText(message)) : QStringList();
    case ReasoningRole:
        return reasoningOf(message);
    case ReasoningBlocksRole:
        return row.kind == Kind::assistantTurn ? splitTextBlocks(reasoningOf(message)) : QStringList();
    case ReasoningExpandedRole:
        return row.reasoningExpanded;
    case ImagesRole: {
        QStringList urls;
        if (const auto* input = std::get_if<content::UserInput>(&message.content); input && row.kind == Kind::userBubble) {
            // The part after the provider id is the key under which describe() or setImageStore()
            // stored the image.
            for (int i = 0; i < input->imageData.size(); ++i)
                urls << QStringLiteral("image://%1/%2").arg(QLatin1String(MessageImageProvider::kProviderId),
                                                          imageKey(message, i));
        }
        return urls;
    }
    case ToolRowsRole:
        return toolRows(row, message);
    case ResultTextRole:
        if (const ToolResult* result = resultOf(message)) {
            // A result's closing line break would show as an empty second line.
            QString shown = firstGraphemes(result->content, kResultGraphemes);
            // Runs after the cut, and in a loop because a Windows line break is two characters:
            // "done\r\n" takes two passes.
            while (!shown.isEmpty() && (shown.back() == u'\n' || shown.back() == u'\r'))
                shown.chop(1);
            return shown;
        }
        return QString();
    case ResultSymbolRole:
        if (const ToolResult* result = resultOf(message))
            return result->isError ? QStringLiteral("xmark.circle") : QStringLiteral("checkmark");
        return QString();
    case ResultColorRole:
        if (const ToolResult* result = resultOf(message))
            return toneColor(result->isError ? Tone::standardRed : Tone::success);
        return QVariant();
    default:
        return {};
    }
}

// Only the reasoning's expanded state can be written. It lives in the row and not in the message,
// so rebuild() collapses every row again.
bool TranscriptViewModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != ReasoningExpandedRole || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    Row& row = m_rows[index.row()];
    const bool expanded = value.toBool();
    // Setting the value it already has succeeds without a signal, which spares the views a
    // needless update.
    if (row.reasoningExpanded == expanded)
        return true;
    row.reasoningExpanded = expanded;
    emit dataChanged(index, index, {ReasoningExpandedRole});
    return true;
}

void TranscriptViewModel::setReasoningExpanded(int row, bool expanded)
{
    // A row out of range gives an invalid index, which setData() rejects, so the call does
    // nothing.
    setData(index(row), expanded, ReasoningExpandedRole);
}

Qt::ItemFlags TranscriptViewModel::flags(const QModelIndex& index) const
{
    const Qt::ItemFlags flags = QAbstractListModel::flags(index);
    // Marks rows as editable to match setData(), which accepts the expanded state.
    return index.isValid() ? flags | Qt::ItemIsEditable : flags;
}

QHash<int, QByteArray> TranscriptViewModel::roleNames() const
{
    // These names are what QML delegates bind to, so renaming one breaks them without a compile
    // error here. Qt::DisplayRole is answered by data() but has no name in this map.
    return {{KindRole, "kind"},
            {MessageIdRole, "messageId"},
            {TextRole, "text"},
            {TextBlocksRole, "textBlocks"},
            {ReasoningBlocksRole, "reasoningBlocks"},
            {ReasoningRole, "reasoning"},
            {ReasoningExpandedRole, "reasoningExpanded"},
            {ImagesRole, "images"},
            {ToolRowsRole, "toolRows"},
            {ResultTextRole, "resultText"},
            {ResultSymbolRole, "resultSymbol"},
            {ResultColorRole, "resultColor"}};
}

} // namespace qm
