// A text store that counts its writes: whether a rule wrote a field back, and
// how often.
#pragma once

#include "protocol/text_store.h"

class CountingStore final : public TextStore
{
public:
    explicit CountingStore(QString text = {}) : m_text(std::move(text)) {}
    QString text() const override { return m_text; }
    void setText(const QString &text) override
    {
        m_text = text;
        ++m_writes;
    }
    int writes() const { return m_writes; }

private:
    QString m_text;
    int m_writes = 0;
};
