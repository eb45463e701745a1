#pragma once

// What the benchmarks of model lists share: a server's listing of many models, and the offscreen
// software-drawn window they measure in.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace qm::bench {

// An OpenAI-compatible /models answer with `models` entries, "vendor/bench-model-000000" on.
inline QByteArray modelListing(int models)
{
    QJsonArray data;
    for (int i = 0; i < models; ++i)
        data.append(QJsonObject{{"id", QStringLiteral("vendor/bench-model-%1").arg(i, 6, 10, QLatin1Char('0'))},
                                {"object", "model"}});
    return QJsonDocument(QJsonObject{{"object", "list"}, {"data", data}}).toJson(QJsonDocument::Compact);
}

// Before the application object: the offscreen platform unless another is asked for, and the
// software renderer, so the figures do not depend on a GPU.
inline void useOffscreenSoftwareWindows()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

} // namespace qm::bench
