/*
 * Flattens each stored session into a map of display-ready values, so the menu formats no date or
 * count itself. The output has one entry per stored session, or a single placeholder when there
 * are none.
 */
#include "ui/agent/session_menu.h"

#include "ui/agent/display_text.h"
#include "ui/agent/panel_texts.h"

#include <QVariantMap>

namespace qm {

QVariantList resumeMenuEntries(const QVariantList& storedSessions, const QDateTime& now)
{
    QVariantList entries;
    for (const QVariant& stored : storedSessions) {
        // A missing key reads as an empty string, a count of 0 or an invalid date, so an
        // incomplete entry still gives an enabled row.
        const QVariantMap session = stored.toMap();
        entries.append(QVariantMap{
            {QStringLiteral("id"), session.value(QStringLiteral("id")).toString()},
            {QStringLiteral("title"), session.value(QStringLiteral("title")).toString()},
            {QStringLiteral("detail"), sessionDetailText(session.value(QStringLiteral("messageCount")).toLongLong(),
                                                         session.value(QStringLiteral("updatedAt")).toDateTime(), now)},
            {QStringLiteral("enabled"), true}});
    }
    if (entries.isEmpty()) {
        entries.append(QVariantMap{{QStringLiteral("id"), QString()},
                                   {QStringLiteral("title"), QString::fromUtf16(panel_texts::kNoPreviousSessions)},
                                   {QStringLiteral("detail"), QString()},
                                   {QStringLiteral("enabled"), false}});
    }
    return entries;
}

} // namespace qm
