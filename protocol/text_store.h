// A readable and writable text: an edit field in the window, a plain string in tests.
#pragma once

#include <QString>

class TextStore
{
public:
    virtual ~TextStore() = default;
    virtual QString text() const = 0;
    virtual void setText(const QString &text) = 0;
};

// The simplest store: a plain string, for tools that read a field's rules
// without a window.
class StringStore final : public TextStore
{
public:
    explicit StringStore(QString text = {}) : m_text(std::move(text)) {}
    QString text() const override { return m_text; }
    void setText(const QString &text) override { m_text = text; }

private:
    QString m_text;
};
