// What the operator can type into the three fields, and how they are cleaned
// up when left.
#include "window_fixture.h"

#include <QClipboard>

namespace {

// Single characters are typed as themselves; anything longer names a key
// ("Backspace", "Ctrl+V", "Shift+Insert").
void type(QWidget *field, const QStringList &keys)
{
    // Entries must not be empty, since the first character or the first key combination is taken
    // without a check.
    for (const QString &key : keys) {
        if (key.size() == 1) {
            QTest::keyClick(field, key[0].toLatin1());
        } else {
            const QKeyCombination combo = QKeySequence::fromString(key)[0];
            QTest::keyClick(field, combo.key(), combo.keyboardModifiers());
        }
    }
}

} // namespace

// Typed keys, pasted text and text set by the program reach a field by different ways, and the
// tests hold each to its own rules. Keys are filtered while typing, while the clean-up of the two
// number fields happens when the focus leaves.
class TestInputGuards : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void typing_data();
    void typing();
    void contextMenuPasteIsNotFiltered();
    void deactivationCleansUp();
    void programWritesAreNotLimited();
    void filter_data();
    void filter();

private:
    std::unique_ptr<WindowFixture> f;
};

void TestInputGuards::init()
{
    f = std::make_unique<WindowFixture>();
    f->start();
    // None of these letters is a digit or a hex digit, so if they appear in a field, the paste
    // went past the key filter. The clipboard is shared by the whole process and is therefore set
    // again for each test.
    QGuiApplication::clipboard()->setText(u"xyz"_s);
}

void TestInputGuards::cleanup()
{
    f.reset();
}

void TestInputGuards::typing_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("typed"); // the field's text while it has the focus
    QTest::addColumn<QString>("left");  // after Tab moves the focus on
    const QString channel = u"编辑框_目标位置"_s, count = u"编辑框_实际位置"_s,
                  address = u"编辑框_目标地址"_s;
    // The range is enforced only on leaving: 256 stays visible while typing and turns into 255
    // when the focus moves on.
    QTest::newRow("channel 256 clamps")
        << channel << u""_s << QStringList{"2", "5", "6"} << u"256"_s << u"255"_s;
    QTest::newRow("channel refuses letter, minus, point")
        << channel << u""_s << QStringList{"a", "-", ".", " ", "7"} << u"7"_s << u"7"_s;
    QTest::newRow("channel fourth digit refused")
        << channel << u""_s << QStringList{"1", "2", "3", "4"} << u"123"_s << u"123"_s;
    // The two number fields treat nothing and zero in opposite ways. An empty channel becomes 0,
    // while a count of 0 becomes empty.
    QTest::newRow("channel cleared shows 0")
        << channel << u"1"_s << QStringList{"Backspace"} << u""_s << u"0"_s;
    QTest::newRow("channel 000 shows 0")
        << channel << u""_s << QStringList{"0", "0", "0"} << u"000"_s << u"0"_s;
    QTest::newRow("channel 007 shows 7")
        << channel << u""_s << QStringList{"0", "0", "7"} << u"007"_s << u"7"_s;
    QTest::newRow("count cleared stays empty")
        << count << u"2"_s << QStringList{"Backspace"} << u""_s << u""_s;
    QTest::newRow("count 0 becomes empty") << count << u""_s << QStringList{"0"} << u"0"_s << u""_s;
    QTest::newRow("count 300 clamps")
        << count << u""_s << QStringList{"3", "0", "0"} << u"300"_s << u"255"_s;
    // Ctrl+V gets through in the count field, and the letters are removed on leaving. In the
    // address field the same key does nothing, as a row below shows.
    QTest::newRow("count pastes with ctrl+V, cleaned when left")
        << count << u""_s << QStringList{"Ctrl+V"} << u"xyz"_s << u""_s;
    QTest::newRow("address hex digits")
        << address << u""_s << QStringList{"1", "2", "a", "b"} << u"12ab"_s << u"12ab"_s;
    QTest::newRow("address refuses g G blank minus")
        << address << u""_s << QStringList{"g", "G", " ", "-", "F"} << u"F"_s << u"F"_s;
    // From 010203, Backspace at the end leaves 01020 and Delete at the start leaves 1020. Leaving
    // the field does not pad a short address.
    QTest::newRow("address backspace and delete")
        << address << u"010203"_s << QStringList{"End", "Backspace", "Home", "Delete"} << u"1020"_s
        << u"1020"_s;
    QTest::newRow("address seventh refused")
        << address << u"010203"_s << QStringList{"End", "4"} << u"010203"_s << u"010203"_s;
    // Two steps left from the end of 0102 put the cursor after 01, so the f lands in the middle.
    QTest::newRow("address arrows edit")
        << address << u"0102"_s << QStringList{"Left", "Left", "f"} << u"01f02"_s << u"01f02"_s;
    QTest::newRow("address ctrl+V does not paste")
        << address << u""_s << QStringList{"Ctrl+V"} << u""_s << u""_s;
    QTest::newRow("address ctrl+A, ctrl+X do nothing")
        << address << u"0102"_s << QStringList{"Ctrl+A", "Ctrl+X", "Ctrl+Z"} << u"0102"_s
        << u"0102"_s;
    // The Qt shortcut for paste is not held back as Ctrl+V is, and the letters also stay after the
    // field is left.
    QTest::newRow("address shift+insert pastes unfiltered")
        << address << u""_s << QStringList{"Shift+Insert"} << u"xyz"_s << u"xyz"_s;
}

void TestInputGuards::typing()
{
    QFETCH(QString, field);
    QFETCH(QString, start);
    QFETCH(QStringList, keys);
    QFETCH(QString, typed);
    QFETCH(QString, left);

    QLineEdit *edit = f->field(field);
    edit->setText(start);
    edit->setFocus();
    // Puts the cursor at the end with nothing selected, so the first key adds to the starting text
    // instead of replacing it.
    edit->end(false);
    type(edit, keys);
    QCOMPARE(edit->text(), typed);
    QTest::keyClick(edit, Qt::Key_Tab);
    // The clean-up hangs on losing the focus, so the test first makes sure that Tab really moved
    // it.
    QVERIFY(QApplication::focusWidget() != edit);
    QCOMPARE(edit->text(), left);
}

void TestInputGuards::contextMenuPasteIsNotFiltered()
{
    QLineEdit *address = f->field(u"编辑框_目标地址"_s);
    address->clear();
    address->setFocus();
    // Called directly, the paste involves no key event, so a filter on keys has no chance to see
    // it.
    address->paste(); // what the context menu's Paste item does
    QCOMPARE(address->text(), u"xyz"_s);
    QTest::keyClick(address, Qt::Key_Tab);
    QCOMPARE(address->text(), u"xyz"_s); // nothing cleans the address up
}

void TestInputGuards::deactivationCleansUp()
{
    QLineEdit *channel = f->field(u"编辑框_目标位置"_s);
    channel->setFocus();
    channel->setText(u"000"_s);
    QWidget other;
    other.show();
    // The field loses the focus here because its whole window does, without any Tab, and that must
    // clean it up too. The 000 was set by the program and is still reduced to 0.
    QApplication::setActiveWindow(&other);
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QCOMPARE(channel->text(), u"0"_s);
}

void TestInputGuards::programWritesAreNotLimited()
{
    QLineEdit *address = f->field(u"编辑框_目标地址"_s);
    // Seven characters, one more than typing allows. A maximum length set on the QLineEdit would
    // cut this text, so the limit has to act on keys alone.
    address->setText(u"12ab34c"_s);
    QCOMPARE(address->text(), u"12ab34c"_s);
}

void TestInputGuards::filter_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("result");
    // An accepted code comes back unchanged and a refused one as 0. The list type is spelled out
    // because a braced list that mixes characters and integers has no type the loop could deduce.
    for (int c : std::initializer_list<int>{'0', '9', 'A', 'F', 'a', 'f', 8, 127})
        QTest::newRow(qPrintable(QString::number(c))) << c << c;
    // The first six are the direct neighbours of the ranges 0-9, A-F and a-f in ASCII, where a
    // comparison off by one would show. The last lies far outside a single byte.
    for (int c : std::initializer_list<int>{'/', ':', '@', 'G', '`', 'g', ' ', '-', 3, 22, 24, 26,
                                            1, 13, 0x4E00})
        QTest::newRow(qPrintable(QString::number(c))) << c << 0;
}

void TestInputGuards::filter()
{
    QFETCH(int, code);
    QFETCH(int, result);
    QCOMPARE(filterAddressChar(code), result);
}

QTEST_MAIN(TestInputGuards)
#include "test_input_guards.moc"
