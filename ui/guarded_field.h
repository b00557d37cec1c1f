// An edit field that guards what the operator types into it.
//   AnyText:    every character, or what a character filter lets through;
//   ReadOnly:   nothing;
//   ByteNumber: digits and control characters; cleaned up to 0..255 (zero
//               empty) whenever the field loses the focus.
// The typing limit binds the operator only: text the program writes is kept
// whole, which QLineEdit's own maxLength would cut.
#pragma once

#include <QLineEdit>
#include <functional>

enum class FieldInputMode { AnyText, ReadOnly, ByteNumber };

// The code of the character a key event is about to enter, as the keyboard
// would produce it (Ctrl+V is 22), or -1 when the key enters no character.
int typedCharacterCode(const class QKeyEvent &event);

class GuardedField : public QLineEdit
{
    Q_OBJECT

public:
    // Takes a character code, returns it to enter it or 0 to refuse it.
    using CharacterFilter = std::function<int(int)>;

    GuardedField(FieldInputMode mode, int typingLimit, QWidget *parent);

    FieldInputMode mode() const { return m_mode; }
    void setCharacterFilter(CharacterFilter filter) { m_filter = std::move(filter); }

signals:
    // After the clean-up, on every loss of the focus.
    void focusLost();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void normaliseByteNumber();

    FieldInputMode m_mode;
    CharacterFilter m_filter;
};
