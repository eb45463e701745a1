#include "app/menu_labels.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QSignalSpy>
#include <QWindow>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(MenuLabelsTest, TitleMarkup)
{
    const struct {
        const char* title;
        QString hidden;    // Alt up
        QString underlined; // Alt held
    } cases[] = {
        {"&File", "File", "<u>F</u>ile"},
        {"E&xit", "Exit", "E<u>x</u>it"},
        {"Plain", "Plain", "Plain"},
        {"Save && Quit", "Save &amp; Quit", "Save &amp; Quit"},
        {"&Tom && &Jerry", "Tom &amp; Jerry", "<u>T</u>om &amp; Jerry"}, // only the first marker counts
        {"Trailing&", "Trailing&amp;", "Trailing&amp;"},
        {"&<b>", "&lt;b&gt;", "<u>&lt;</u>b&gt;"}, // the title's own markup stays text
        {"\xF0\x9F\x98\x80&\xF0\x9F\x98\x80", "\U0001F600\U0001F600", "\U0001F600<u>\U0001F600</u>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const QString title = QString::fromUtf8(c.title);
        EXPECT_EQ(mnemonicTitleMarkup(title, false), c.hidden);
        EXPECT_EQ(mnemonicTitleMarkup(title, true), c.underlined);
    }
}

TEST(MenuLabelsTest, ShortcutTexts)
{
    const struct {
        const char* name;
        QVariant shortcut;
        QString shown;
    } cases[] = {
        {"a text", QStringLiteral("Ctrl+N"), "Ctrl+N"},
        {"punctuation", QStringLiteral("Ctrl+,"), "Ctrl+,"},
        {"a standard key as QML gives it", double(QKeySequence::Copy), "Ctrl+C"},
        {"a standard key as an integer", int(QKeySequence::Copy), "Ctrl+C"},
        {"a key sequence", QKeySequence(Qt::CTRL | Qt::Key_O), "Ctrl+O"},
        {"none", QVariant(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shortcutDisplayText(c.shortcut), c.shown);
    }
}

// Key events reach the application's filter as a window gets them.
TEST(MenuLabelsTest, AltIsHeldFromItsPressToItsRelease)
{
    MenuLabels mnemonics;
    QWindow window;
    QSignalSpy changed(&mnemonics, &MenuLabels::altHeldChanged);
    const auto send = [&](QEvent::Type type, int key, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(type, key, modifiers);
        QCoreApplication::sendEvent(&window, &event);
    };

    send(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    EXPECT_TRUE(mnemonics.altHeld());
    send(QEvent::KeyPress, Qt::Key_F, Qt::AltModifier);
    EXPECT_TRUE(mnemonics.altHeld()) << "a key pressed with Alt keeps it";
    send(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
    EXPECT_FALSE(mnemonics.altHeld());
    EXPECT_EQ(changed.size(), 2);

    // A release that went to another window: the next key without Alt, or the window going
    // inactive, ends it.
    send(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    send(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    EXPECT_FALSE(mnemonics.altHeld());
    send(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(&window, &deactivate);
    EXPECT_FALSE(mnemonics.altHeld());
}

} // namespace
} // namespace qm
