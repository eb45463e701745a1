#include "ui/agent/session_menu.h"

#include "ui/agent/display_text.h"

#include <QVariantMap>

namespace qm {

QVariantList resumeMenuEntries(const QVariantList& storedSessions, const QDateTime& now)
{
    QVariantList entries;
    for (const QVariant& stored : storedSessions) {
        const QVariantMap session = stored.toMap();
        entries.append(QVariantMap{
            {QStringLiteral("id"), session.value(QStringLiteral("id")).toString()},
            {QStringLiteral("title"), session.value(QStringLiteral("title")).toString()},
            {QStringLiteral("detail"), sessionDetailText(session.value(QStringLiteral("messageCount")).toLongLong(),
                                                         session.value(QStringLiteral("updatedAt")).toDateTime(), now)}});
    }
    return entries;
}

} // namespace qm
