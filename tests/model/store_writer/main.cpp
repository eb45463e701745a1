// A child process for the store's crash tests: opens the store as start-up does, stores one new
// session and appends messages to it, reporting each one on standard output only once the
// store has confirmed it, then closes the store. The test kills it at random moments.
//
// Usage: qm_store_writer <store path> <messages> <bytes per message>
// Output lines: "session <id>", "ok <message id>" per confirmed message, "closing", "closed";
// "error <text>" and status 2 when the store cannot be used.

#include "model/model_container.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

namespace {

// Unbuffered, so a line the test reads is a line the store has confirmed.
void say(const QByteArray& line)
{
    const QByteArray out = line + '\n';
    qsizetype written = 0;
    while (written < out.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, out.constData() + written, size_t(out.size() - written));
        if (n <= 0)
            return;
        written += n;
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        say("error usage: qm_store_writer <store path> <messages> <bytes per message>");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int count = QByteArray(argv[2]).toInt();
    const int size = QByteArray(argv[3]).toInt();
    {
        qm::ModelContainer container = qm::makeModelContainer(path, {});
        if (container.store->isInMemory() || !container.notices.isEmpty()) {
            say("error " + container.notices.join(" | ").toUtf8());
            return 2;
        }
        const qm::QMSession session = qm::QMSession::make("/crash", "m", "b");
        try {
            container.store->insertSession(session);
            say("session " + session.id.toByteArray(QUuid::WithoutBraces));
            for (int i = 0; i < count; ++i) {
                const QString text = QString::number(i) + QString(size, QChar('a' + i % 26));
                const qm::QMMessage message =
                    qm::QMMessage::make("user", qm::StoredMessageContent{text, {}, {}, {}, {}},
                                        QDateTime::currentDateTime(), std::nullopt);
                container.store->appendMessage(session.id, message);
                say("ok " + message.id.toByteArray(QUuid::WithoutBraces));
            }
        } catch (const std::exception& error) {
            say(QByteArray("error ") + error.what());
            return 2;
        }
        say("closing");
    }
    say("closed");
    return 0;
}
