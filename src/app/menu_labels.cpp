/*
 * Turns menu titles and shortcuts into text for display and follows the Alt key. The text
 * functions keep no state; MenuLabels offers them to QML and watches events as a filter on the
 * application object.
 */
#include "app/menu_labels.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>

namespace qm {

QString mnemonicTitleMarkup(const QString& title, bool underline)
{
    QString markup;
    markup.reserve(title.size() + 8);
    bool underlined = false;
    for (qsizetype i = 0; i < title.size(); ++i) {
        // A marker with nothing after it is kept as text: "R&D&" marks the D and ends in a plain
        // "&".
        if (title.at(i) != u'&' || i + 1 == title.size()) {
            markup += QString(title.at(i)).toHtmlEscaped();
            continue;
        }
        if (title.at(i + 1) == u'&') { // a literal "&"
            markup += QStringLiteral("&amp;");
            ++i;
            continue;
        }
        // The marked character, a surrogate pair whole; only the first marker counts.
        const qsizetype length = title.at(i + 1).isHighSurrogate() && i + 2 < title.size() ? 2 : 1;
        const QString marked = title.mid(i + 1, length).toHtmlEscaped();
        // Lands on the last code unit of the marked character; the loop's own step then goes past
        // it.
        i += length;
        if (underline && !underlined)
            markup += QStringLiteral("<u>") + marked + QStringLiteral("</u>");
        else
            markup += marked;
        underlined = true;
    }
    return markup;
}

QString shortcutDisplayText(const QVariant& shortcut)
{
    QKeySequence sequence;
    switch (shortcut.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Double: // QML hands enums over as numbers
        sequence = QKeySequence(QKeySequence::StandardKey(shortcut.toInt()));
        break;
    case QMetaType::QKeySequence:
        sequence = shortcut.value<QKeySequence>();
        break;
    default:
        // A variant without a value converts to empty text, which gives an empty sequence.
        sequence = QKeySequence::fromString(shortcut.toString());
        break;
    }
    return sequence.toString(QKeySequence::NativeText);
}

MenuLabels::MenuLabels(QObject* parent)
    : QObject(parent)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

MenuLabels::~MenuLabels()
{
    // The application object may be gone already when this one is destroyed.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool MenuLabels::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto* key = static_cast<QKeyEvent*>(event);
        // For Alt itself the event type decides. The modifiers of any other key put the state
        // right when a press or release of Alt went unseen.
        if (key->key() == Qt::Key_Alt)
            setAltHeld(event->type() == QEvent::KeyPress);
        else
            setAltHeld(key->modifiers().testFlag(Qt::AltModifier));
        break;
    }
    case QEvent::WindowDeactivate: // the release goes to another window
        setAltHeld(false);
        break;
    default:
        break;
    }
    // The base class returns false, so the event still reaches its receiver.
    return QObject::eventFilter(watched, event);
}

void MenuLabels::setAltHeld(bool held)
{
    // An application-wide filter can see one key press several times, once for each object it is
    // delivered to.
    if (held == m_altHeld)
        return;
    m_altHeld = held;
    emit altHeldChanged();
}

} // namespace qm
