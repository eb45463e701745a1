/*
 * Connects the chat runtime's download, tokenizer-loading and tokenizer interfaces to the local
 * model store and the text library. HubBridge turns a repository id into a local folder without
 * fetching anything, TransformersLoader reads the tokenizer and chat template from a folder, and
 * the TokenizerBridge it returns owns both and forwards calls to them. A missing template is
 * carried as text from loading until a template is asked for, so encoding and decoding work
 * without one.
 */
#include "backends/embedded/runtime_adapters.h"

#include "runtime/chat/chat_errors.h"
#include "runtime/text/text_errors.h"

#include <QStringList>

namespace qm {

HubBridge::HubBridge(std::shared_ptr<const OnDeviceModelStore> upstream)
    : m_upstream(std::move(upstream))
{
}

// The revision, file patterns, latest flag and progress callback are ignored, since the files must
// already be on disk.
std::filesystem::path HubBridge::download(const std::string& repository, const std::optional<std::string>&,
                                          const std::vector<std::string>&, bool, const Progress&) const
{
    const QString id = QString::fromStdString(repository);
    // Empty parts are kept by split(), so "a/b/c" gives three parts and "/name" an empty first
    // one; both are refused before the store is asked.
    const QStringList parts = id.split(QLatin1Char('/'));
    if (parts.size() != 2 || parts[0].isEmpty() || parts[1].isEmpty())
        throw chat::InvalidRepositoryError(repository);
    if (!m_upstream->isDownloaded(id))
        throw chat::ChatError(repository + " is not downloaded. Download it in Settings first.");
    return m_upstream->snapshotFolder(id).toStdString();
}

TokenizerBridge::TokenizerBridge(runtime::Tokenizer upstream, std::optional<runtime::ChatTemplate> upstreamTemplate,
                                 std::string missingTemplate)
    : m_upstream(std::move(upstream))
    , m_template(std::move(upstreamTemplate))
    , m_missingTemplate(std::move(missingTemplate))
{
}

std::vector<chat::TokenId> TokenizerBridge::encode(std::string_view text, bool addSpecialTokens) const
{
    return m_upstream.encode(text, addSpecialTokens);
}

std::string TokenizerBridge::decode(std::span<const chat::TokenId> ids, bool skipSpecialTokens) const
{
    return m_upstream.decode(ids, skipSpecialTokens);
}

std::optional<chat::TokenId> TokenizerBridge::tokenToId(std::string_view token) const
{
    return m_upstream.tokenToId(token);
}

std::optional<std::string> TokenizerBridge::idToToken(chat::TokenId id) const
{
    return m_upstream.idToToken(id);
}

std::optional<std::string> TokenizerBridge::bosToken() const
{
    return m_upstream.specialTokens().bos;
}

std::optional<std::string> TokenizerBridge::eosToken() const
{
    return m_upstream.specialTokens().eos;
}

std::optional<std::string> TokenizerBridge::unkToken() const
{
    return m_upstream.specialTokens().unk;
}

std::vector<chat::AddedSpelling> TokenizerBridge::addedTokens() const
{
    std::vector<chat::AddedSpelling> spellings;
    // Only the spelling and the special flag are carried over into the runtime's type.
    for (const runtime::AddedToken& token : m_upstream.addedTokens())
        spellings.push_back({token.content, token.special});
    return spellings;
}

std::string TokenizerBridge::applyChatTemplate(const nlohmann::ordered_json& messages,
                                               const nlohmann::ordered_json& tools,
                                               const nlohmann::ordered_json& extraContext) const
{
    if (!m_template)
        throw chat::MissingChatTemplateError(m_missingTemplate);
    return m_template->render(messages, tools, true, extraContext);
}

std::unique_ptr<chat::ChatTokenizer> TransformersLoader::load(const std::filesystem::path& folder) const
{
    // Read first and outside the try block, so a tokenizer error leaves load() before any template
    // work.
    runtime::Tokenizer tokenizer = runtime::Tokenizer::fromFolder(folder);
    std::optional<runtime::ChatTemplate> chatTemplate;
    std::string missingTemplate;
    try {
        // Only a missing template is tolerated: its message is kept for applyChatTemplate() to
        // throw later, while other template errors end the load.
        chatTemplate = runtime::ChatTemplate::fromFolder(folder);
    } catch (const runtime::MissingChatTemplateError& error) {
        missingTemplate = error.what();
    }
    return std::make_unique<TokenizerBridge>(std::move(tokenizer), std::move(chatTemplate), std::move(missingTemplate));
}

} // namespace qm
