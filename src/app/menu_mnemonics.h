#pragma once

#include <QObject>
#include <QString>

namespace qm {

// A menu title as rich text for a Text item: the title's "&x" mnemonic marker taken out ("&&" is a
// literal "&"), the rest escaped, and the mnemonic's character underlined only when `underline`.
QString mnemonicTitleMarkup(const QString& title, bool underline);

// Whether Alt is held in this application, for the menu bar: desktop menus underline their
// mnemonics only then. Watches every key event of the application; a window that stops being the
// active one ends it, since the release goes elsewhere then.
//
// Threading: GUI thread.
class MenuMnemonics : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool altHeld READ altHeld NOTIFY altHeldChanged)
public:
    explicit MenuMnemonics(QObject* parent = nullptr);
    ~MenuMnemonics() override;

    bool altHeld() const { return m_altHeld; }

    Q_INVOKABLE QString titleMarkup(const QString& title, bool underline) const
    {
        return mnemonicTitleMarkup(title, underline);
    }

signals:
    void altHeldChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setAltHeld(bool held);

    bool m_altHeld = false;
};

} // namespace qm
