/*
 * Two stateless text helpers: one tests a reply against fixed phrases, the other flattens a batch
 * of calls into one string, so that two batches can be compared by their text.
 */
#include "agent/run_checks.h"

#include <QStringList>

namespace qm {

bool describesUnmadeChange(const QString& text)
{
    static constexpr QStringView phrases[] = {
        u"let's ",        u"let me ",      u"i'll ",          u"i will ",           u"i'm going to",
        u"i am going to", u"we'll ",       u"this change ",   u"these changes ",    u"let's start",
        u"now let's",     u"next, i",      u"first, i",       u"here's the updated", u"here is the updated",
        u"the following change",           u"to implement this",
    };
    const QString lower = text.toLower();
    for (const QStringView phrase : phrases) {
        if (lower.contains(phrase))
            return true;
    }
    return false;
}

QString batchSignature(const QList<PartialToolCall>& calls)
{
    QStringList pieces;
    pieces.reserve(calls.size());
    // A missing name or missing arguments count as empty, so a call with neither still adds "|";
    // an empty batch gives an empty string.
    for (const PartialToolCall& call : calls)
        pieces << call.name.value_or(QString()) + u'|' + call.argumentsDelta.value_or(QString());
    return pieces.join(u';');
}

} // namespace qm
