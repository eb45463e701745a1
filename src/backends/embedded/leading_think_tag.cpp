/*
 * Collects the start of a reply in m_held until it either holds the whole tag, which is dropped,
 * or can no longer become it; later pieces pass straight through.
 */
#include "backends/embedded/leading_think_tag.h"

#include <utility>

namespace qm {

namespace {

const QString openTag = QStringLiteral("<think>");

QString withoutLeadingSpace(const QString& text)
{
    qsizetype start = 0;
    while (start < text.size() && text[start].isSpace())
        ++start;
    return text.mid(start);
}

} // namespace

LeadingThinkTag::LeadingThinkTag(bool active)
    : m_active(active)
{
}

QString LeadingThinkTag::take(const QString& piece)
{
    if (!m_active)
        return piece;
    m_held += piece;
    const QString start = withoutLeadingSpace(m_held);
    if (start.startsWith(openTag)) {
        m_active = false;
        m_held.clear();
        return start.mid(openTag.size());
    }
    // White space alone leaves an empty start, which matches here and waits; "<th" waits too,
    // while "<ta" goes on to flush().
    if (openTag.startsWith(start))
        return {};
    return flush();
}

QString LeadingThinkTag::flush()
{
    m_active = false;
    return std::exchange(m_held, QString());
}

} // namespace qm
