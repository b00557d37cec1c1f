#include "ui/guarded_field.h"

#include "protocol/number_text.h"

#include <QKeyEvent>
#include <QValidator>

namespace {

// Refuses any edit that would make the text longer than the limit; typed
// and pasted text alike. setText() is not validated, so program writes pass.
class LengthLimit final : public QValidator
{
public:
    LengthLimit(int limit, QObject *parent) : QValidator(parent), m_limit(limit) {}
    State validate(QString &input, int &) const override
    {
        return input.size() <= m_limit ? Acceptable : Invalid;
    }

private:
    int m_limit;
};

bool isDigitCode(int code)
{
    return code >= '0' && code <= '9';
}

} // namespace

int typedCharacterCode(const QKeyEvent &event)
{
    const QString text = event.text();
    if (text.isEmpty())
        return -1;
    const char16_t c = text.front().unicode();
    // Ctrl with a letter types the control character, as a terminal or a
    // Windows edit control sees it; not every platform puts it in text().
    const bool ctrl = event.modifiers().testFlag(Qt::ControlModifier) &&
                      !event.modifiers().testFlag(Qt::AltModifier);
    if (ctrl && ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
        return (c & 0x1F);
    return c;
}

GuardedField::GuardedField(FieldInputMode mode, int typingLimit, QWidget *parent)
    : QLineEdit(parent), m_mode(mode)
{
    if (typingLimit > 0)
        setValidator(new LengthLimit(typingLimit, this));
    setReadOnly(mode == FieldInputMode::ReadOnly);
    // An input method would commit text past the character guards.
    if (mode != FieldInputMode::ReadOnly)
        setAttribute(Qt::WA_InputMethodEnabled, false);
}

void GuardedField::keyPressEvent(QKeyEvent *event)
{
    const int code = typedCharacterCode(*event);
    if (code >= 0) {
        bool refused = false;
        if (m_mode == FieldInputMode::ByteNumber)
            refused = code >= 32 && !isDigitCode(code);
        else if (m_mode == FieldInputMode::AnyText && m_filter)
            refused = m_filter(code) == 0;
        if (refused) {
            event->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void GuardedField::focusOutEvent(QFocusEvent *event)
{
    // A popup menu borrows the focus for a moment; the field is not left.
    const bool left = event->reason() != Qt::PopupFocusReason;
    if (left && m_mode == FieldInputMode::ByteNumber)
        normaliseByteNumber();
    QLineEdit::focusOutEvent(event);
    if (left)
        emit focusLost();
}

void GuardedField::normaliseByteNumber()
{
    const QString clean = normaliseByteNumberText(text());
    if (clean == text())
        return;
    const int cursorAt = hasSelectedText() ? selectionStart() : cursorPosition();
    setText(clean);
    setCursorPosition(qMin(cursorAt, int(clean.size())));
}
