#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

namespace qm {

// A menu title as rich text for a Text item: the title's "&x" mnemonic marker taken out ("&&" is a
// literal "&"), the rest escaped, and the mnemonic's character underlined only when `underline`.
QString mnemonicTitleMarkup(const QString& title, bool underline);

// A menu shortcut as desktop menus show it beside the item ("Ctrl+N"): a key sequence, its text,
// or a QKeySequence::StandardKey (its first binding here); empty for none.
QString shortcutDisplayText(const QVariant& shortcut);

// What the window's menus show beside their texts: whether Alt is held in this application, for
// the menu bar (desktop menus underline their mnemonics only then), and the items' shortcuts. Watches every key event of the application; a window that stops being the
// active one ends it, since the release goes elsewhere then.
//
// Threading: GUI thread.
class MenuLabels : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool altHeld READ altHeld NOTIFY altHeldChanged)
public:
    explicit MenuLabels(QObject* parent = nullptr);
    ~MenuLabels() override;

    bool altHeld() const { return m_altHeld; }

    Q_INVOKABLE QString titleMarkup(const QString& title, bool underline) const
    {
        return mnemonicTitleMarkup(title, underline);
    }
    Q_INVOKABLE QString shortcutText(const QVariant& shortcut) const { return shortcutDisplayText(shortcut); }

signals:
    void altHeldChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setAltHeld(bool held);

    bool m_altHeld = false;
};

} // namespace qm
