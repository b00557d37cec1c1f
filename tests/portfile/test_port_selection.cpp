// Port selection against a fake link and fake captions, and a real port file
// in a fresh temporary folder per row.
#include "port_file_fixture.h"
#include "serial/port_file.h"
#include "ui/logic/port_selection.h"

#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using namespace Qt::StringLiterals;
using namespace portfile_test;

namespace {

// Records what port selection asks of the link, in order.
class FakeLink final : public PortControl
{
public:
    // Calls are logged as text, so one list comparison checks their order, number and arguments.
    void setPortNumber(int number) override { calls << u"setPortNumber(%1)"_s.arg(number); }
    int start() override
    {
        calls << u"start"_s;
        return startResult;
    }
    void stop() override { calls << u"stop"_s; }
    // Depends on startResult alone, not on whether start() ran: 1 gives an empty failure, any
    // other value a missing /dev/ttyUSB0.
    LineFailure startFailure() const override
    {
        return startResult == 1 ? LineFailure()
                                : LineFailure::of(LineFailure::Kind::DeviceMissing, u"/dev/ttyUSB0"_s);
    }

    QStringList calls;
    // Set it before the call under test; 1 stands for a successful start.
    int startResult = 1;
};

// Appends each text instead of keeping the last one, so comparing with a one-element list also
// proves that the caption was written exactly once.
class FakeCaptions final : public PortCaptions
{
public:
    void setPortCaption(const QString &text) override { port << text; }
    void setStatusCaption(const QString &text) override { status << text; }
    void setStatusToolTip(const QString &text) override { statusToolTip << text; }

    QStringList port; // every caption written, in order
    QStringList status;
    QStringList statusToolTip;
};

// The log one start must leave: startCalls(12) is setPortNumber(12), then start. Tests of a step
// put "stop" in front.
QStringList startCalls(int port)
{
    return {u"setPortNumber(%1)"_s.arg(port), u"start"_s};
}

} // namespace

// Drives restorePort(), savePort() and the two step functions through the fakes, with a new
// ProcessState for each row, so no row depends on another.
class TestPortSelection : public QObject
{
    Q_OBJECT

private slots:
    void restoreAndSave_data();
    void restoreAndSave();
    void step_data();
    void step();
    void firstStepReplacesTextAsRead();
    void saveLeavesNothingOfLongerOldContent();
    void statusText_data();
    void statusText();
};

// Each row separates the text from the number: the captions show the first line as it was read,
// while the link and the saved file get the number made from it.
void TestPortSelection::restoreAndSave_data()
{
    QTest::addColumn<PathKind>("kind");
    QTest::addColumn<QByteArray>("content"); // for a file at the path
    QTest::addColumn<int>("startResult");
    QTest::addColumn<QString>("portCaption");
    QTest::addColumn<QString>("statusCaption");
    QTest::addColumn<int>("port");         // passed to setPortNumber
    QTest::addColumn<QByteArray>("saved"); // the file after savePort

    const auto file = PathKind::File;
    // clang-format off
    QTest::newRow("digits")             << file << "12"_ba         << 1 << u"COM12"_s    << u"串口 12 启动成功！"_s    << 12  << "12"_ba;
    // The line ends at the LF, then one CR before it is dropped.
    QTest::newRow("digits, CR LF")      << file << "12\r\n"_ba     << 1 << u"COM12"_s    << u"串口 12 启动成功！"_s    << 12  << "12"_ba;
    QTest::newRow("digits, lone CR")    << file << "12\r"_ba       << 1 << u"COM12"_s    << u"串口 12 启动成功！"_s    << 12  << "12"_ba;
    // Only the CR next to the LF goes. The other stays in both captions, yet the number is still
    // 12.
    QTest::newRow("only one CR cut")    << file << "12\r\r\n"_ba   << 1 << u"COM12\r"_s  << u"串口 12\r 启动成功！"_s  << 12  << "12"_ba;
    // The blank stays in the captions, which gives two blanks in the status text, but does not
    // hinder the number.
    QTest::newRow("leading blank")      << file << " 12"_ba        << 1 << u"COM 12"_s   << u"串口  12 启动成功！"_s   << 12  << "12"_ba;
    // The number is kept in 8 bits: 300 - 256 = 44. The captions still say 300, but 44 is started
    // and saved.
    QTest::newRow("300 wraps to 44")    << file << "300"_ba        << 1 << u"COM300"_s   << u"串口 300 启动成功！"_s   << 44  << "44"_ba;
    // A written 0 stays 0; the default of 1 is for empty text only.
    QTest::newRow("zero")               << file << "0"_ba          << 1 << u"COM0"_s     << u"串口 0 启动成功！"_s     << 0   << "0"_ba;
    // Text that does not begin with a number counts as 0, and the save then replaces "abc" with
    // "0".
    QTest::newRow("no number")          << file << "abc"_ba        << 1 << u"COMabc"_s   << u"串口 abc 启动成功！"_s   << 0   << "0"_ba;
    // The caption puts COM before whatever was read, so the prefix appears twice, and the leading
    // letter makes the number 0.
    QTest::newRow("COM prefix")         << file << "COM5"_ba       << 1 << u"COMCOM5"_s  << u"串口 COM5 启动成功！"_s  << 0   << "0"_ba;
    QTest::newRow("fraction truncated") << file << "7.9"_ba        << 1 << u"COM7.9"_s   << u"串口 7.9 启动成功！"_s   << 7   << "7"_ba;
    // In 8 bits -1 becomes 255, which is also what gets saved.
    QTest::newRow("minus one")          << file << "-1"_ba         << 1 << u"COM-1"_s    << u"串口 -1 启动成功！"_s    << 255 << "255"_ba;
    // Full-width digits stay as they are in the captions but count as digits for the number; the
    // save writes plain ASCII.
    QTest::newRow("full-width in GBK")  << file << "\xa3\xb1\xa3\xb2"_ba
                                        << 1 << u"COM１２"_s << u"串口 １２ 启动成功！"_s << 12 << "12"_ba;
    QTest::newRow("Chinese in GBK")     << file << "\xb6\xcb\xbf\xda"_ba
                                        << 1 << u"COM端口"_s << u"串口 端口 启动成功！"_s << 0 << "0"_ba;
    // Saving replaces the whole file, not just its first line, so the 9 is gone.
    QTest::newRow("second line lost")   << file << "5\r\n9\r\n"_ba << 1 << u"COM5"_s     << u"串口 5 启动成功！"_s     << 5   << "5"_ba;
    // The length is passed because a QByteArray made from a plain C string would end at the NUL.
    QTest::newRow("NUL ends the line")  << file << QByteArray("8\0" "9", 3)
                                        << 1 << u"COM8"_s << u"串口 8 启动成功！"_s << 8 << "8"_ba;
    // The literal is split because a hex escape takes in all hex digits that follow, so the 9
    // would become part of it.
    QTest::newRow("Ctrl-Z ends line")   << file << "8\x1a" "9"_ba  << 1 << u"COM8"_s     << u"串口 8 启动成功！"_s     << 8   << "8"_ba;
    QTest::newRow("empty file")         << file << ""_ba           << 1 << u"COM1"_s     << u"串口 1 启动成功！"_s     << 1   << "1"_ba;
    // The 12 on the second line is not looked at: the empty first line gives the default 1, and
    // the save overwrites both lines.
    QTest::newRow("empty first line")   << file << "\r\n12"_ba     << 1 << u"COM1"_s     << u"串口 1 启动成功！"_s     << 1   << "1"_ba;
    // A failed start changes only the status text. The number 3 is kept and saved all the same.
    QTest::newRow("start fails")        << file << "3"_ba          << 0 << u"COM3"_s     << u"串口 3 启动失败，请重新选择！"_s << 3 << "3"_ba;
    QTest::newRow("missing file")       << PathKind::Missing << ""_ba
                                        << 1 << u"COM1"_s << u"串口 1 启动成功！"_s << 1 << "1"_ba;
    // What is not a regular file reads as empty, and nothing is saved over it.
    QTest::newRow("directory")          << PathKind::Directory << ""_ba
                                        << 1 << u"COM1"_s << u"串口 1 启动成功！"_s << 1 << ""_ba;
#ifndef Q_OS_WIN
    // A plain blocking open of a FIFO waits for the other end, so this row would hang if restoring
    // or saving did that.
    QTest::newRow("FIFO")               << PathKind::Fifo << ""_ba
                                        << 0 << u"COM1"_s << u"串口 1 启动失败，请重新选择！"_s << 1 << ""_ba;
#endif
    // The 12 cannot be read past the lock, so the default 1 is started. The save is refused too,
    // which leaves the other copy's 12 in place.
    QTest::newRow("locked by another copy") << PathKind::LockedByOtherCopy << "12"_ba
                                        << 1 << u"COM1"_s << u"串口 1 启动成功！"_s << 1 << "12"_ba;
    // clang-format on
}

// Restores from the prepared path, checks captions, link and state, then saves the same state and
// checks what is at the path.
void TestPortSelection::restoreAndSave()
{
    QFETCH(PathKind, kind);
    QFETCH(QByteArray, content);
    QFETCH(int, startResult);
    QFETCH(QString, portCaption);
    QFETCH(QString, statusCaption);
    QFETCH(int, port);
    QFETCH(QByteArray, saved);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(kPortFileName);
    QVERIFY(preparePath(kind, path, content));
    // Held until the function returns, so the lock covers both the restore and the save. It is
    // taken after preparePath() because it opens only a file that exists.
    std::optional<OtherCopyLock> otherCopy;
    if (kind == PathKind::LockedByOtherCopy) {
        otherCopy.emplace(path);
        QVERIFY(otherCopy->isHeld());
    }
    // Counted after the other copy's lock is open, so its descriptor belongs to the baseline and
    // only leaks by the code under test show up.
    const int descriptorsBefore = openDescriptorCount();

    ProcessState state;
    FakeLink link;
    link.startResult = startResult;
    FakeCaptions captions;
    restorePort(state, path, link, captions);

    QCOMPARE(captions.port, QStringList{portCaption});
    QCOMPARE(captions.status, QStringList{statusCaption});
    QCOMPARE(link.calls, startCalls(port));
    QCOMPARE(int(state.portNumber), port);
    QCOMPARE(openDescriptorCount(), descriptorsBefore);
    // The other kinds are left out: a directory has no content to read, a FIFO would block the
    // read, and the locked file is compared after the save.
    if (kind == PathKind::File || kind == PathKind::Missing) {
        QVERIFY(QFileInfo(path).isFile());  // created when missing
        QCOMPARE(readBytes(path), content); // reading changes nothing
    }

    savePort(state, path);

    QCOMPARE(openDescriptorCount(), descriptorsBefore);
    QCOMPARE(link.calls, startCalls(port)); // saving leaves the port alone
    // One entry means the save left no temporary file beside the port file.
    QCOMPARE(entriesOf(folder.path()), QStringList{kPortFileName});
    switch (kind) {
    case PathKind::File:
    case PathKind::Missing:
    case PathKind::LockedByOtherCopy:
        QCOMPARE(readBytes(path), saved);
        break;
    case PathKind::Directory:
        // The save must not have swapped the directory for a file or put anything into it.
        QVERIFY(QFileInfo(path).isDir());
        QVERIFY(entriesOf(path).isEmpty());
        break;
    case PathKind::Fifo:
        QVERIFY(isFifo(path));
        break;
    }
}

// Steps run in a ring from 1 to 255. A 0 can come from the file, but no row steps onto it.
void TestPortSelection::step_data()
{
    QTest::addColumn<bool>("up");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("startResult");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("portCaption");
    QTest::addColumn<QString>("statusCaption");
    QTest::addColumn<QString>("statusToolTip"); // the link's reason after a failed start

    // A null string equals an empty one in the comparison, so this expects a cleared tooltip.
    const QString none;
    // Must match the failure built in FakeLink::startFailure(), device name included.
    const QString reason = u"找不到设备 /dev/ttyUSB0"_s;
    // clang-format off
    QTest::newRow("down 3 to 2")         << false << 3   << 1 << 2   << u"2"_s   << u"COM2"_s   << u"串口 2 启动成功！"_s   << none;
    QTest::newRow("down 1 wraps to 255") << false << 1   << 1 << 255 << u"255"_s << u"COM255"_s << u"串口 255 启动成功！"_s << none;
    // Gives the same result as from 1: 0 lies outside the ring, and below it comes the top.
    QTest::newRow("down 0 gives 255")    << false << 0   << 1 << 255 << u"255"_s << u"COM255"_s << u"串口 255 启动成功！"_s << none;
    QTest::newRow("up 254 to 255")       << true  << 254 << 1 << 255 << u"255"_s << u"COM255"_s << u"串口 255 启动成功！"_s << none;
    // 255 + 1 would be 0 in 8 bits; the ring skips it and goes on at 1.
    QTest::newRow("up 255 wraps to 1")   << true  << 255 << 1 << 1   << u"1"_s   << u"COM1"_s   << u"串口 1 启动成功！"_s   << none;
    QTest::newRow("up 0 gives 1")        << true  << 0   << 1 << 1   << u"1"_s   << u"COM1"_s   << u"串口 1 启动成功！"_s   << none;
    // A failed start does not step back: the state and captions stay at 9, not 10.
    QTest::newRow("down, start fails")   << false << 10  << 0 << 9   << u"9"_s   << u"COM9"_s   << u"串口 9 启动失败，请重新选择！"_s << reason;
    QTest::newRow("up, start fails")     << true  << 99  << 0 << 100 << u"100"_s << u"COM100"_s << u"串口 100 启动失败，请重新选择！"_s << reason;
    // clang-format on
}

// Makes one step from a preset state, without any port file, and checks the link calls, the state
// and all three captions.
void TestPortSelection::step()
{
    QFETCH(bool, up);
    QFETCH(int, from);
    QFETCH(int, startResult);
    QFETCH(int, to);
    QFETCH(QString, portText);
    QFETCH(QString, portCaption);
    QFETCH(QString, statusCaption);
    QFETCH(QString, statusToolTip);

    ProcessState state;
    // The rows use 0 to 255 only, so the cast loses nothing.
    state.portNumber = std::uint8_t(from);
    state.portText = u"abc"_s; // whatever the file held is replaced
    FakeLink link;
    link.startResult = startResult;
    FakeCaptions captions;

    if (up)
        stepPortUp(state, link, captions);
    else
        stepPortDown(state, link, captions);

    // The old port is closed before the new number is even set.
    QCOMPARE(link.calls, QStringList{u"stop"_s} + startCalls(to));
    QCOMPARE(int(state.portNumber), to);
    QCOMPARE(state.portText, portText);
    QCOMPARE(captions.port, QStringList{portCaption});
    QCOMPARE(captions.status, QStringList{statusCaption});
    QCOMPARE(captions.statusToolTip, QStringList{statusToolTip}); // also cleared after a start
}

// The file's " 12" shows with its blank until the first step; from then on the text is made from
// the number.
void TestPortSelection::firstStepReplacesTextAsRead()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(kPortFileName);
    QVERIFY(writeBytes(path, " 12\r\n"_ba));

    ProcessState state;
    FakeLink link;
    FakeCaptions captions;
    restorePort(state, path, link, captions);
    // Down and up again returns to 12, so the missing blank in the last caption can only come from
    // the rewritten text.
    stepPortDown(state, link, captions);
    stepPortUp(state, link, captions);

    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    QCOMPARE(captions.port, (QStringList{u"COM 12"_s, u"COM11"_s, u"COM12"_s}));
    QCOMPARE(captions.status, (QStringList{u"串口  12 启动成功！"_s, u"串口 11 启动成功！"_s,
                                           u"串口 12 启动成功！"_s}));
    // Restoring starts the port without a stop, as none is open yet; each step stops first.
    QCOMPARE(link.calls, startCalls(12) + QStringList{u"stop"_s} + startCalls(11) +
                             QStringList{u"stop"_s} + startCalls(12));
}

// Saves one digit over three. Writing in place without truncating would leave "755" instead of
// "7".
void TestPortSelection::saveLeavesNothingOfLongerOldContent()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(kPortFileName);
    QVERIFY(writeBytes(path, "255"_ba));

    ProcessState state;
    FakeLink link;
    FakeCaptions captions;
    restorePort(state, path, link, captions);
    for (int press = 0; press < 7; ++press) // 255, 1, 2, ..., 7
        stepPortUp(state, link, captions);
    QCOMPARE(captions.port.last(), u"COM7"_s);
    QCOMPARE(readBytes(path), "255"_ba); // the buttons do not write the file

    savePort(state, path);

    QCOMPARE(readBytes(path), "7"_ba);
    QCOMPARE(entriesOf(folder.path()), QStringList{kPortFileName});
}

// fromHex() skips the blanks between the groups; a blank that belongs to the text is written as
// 20.
void TestPortSelection::statusText_data()
{
    QTest::addColumn<QString>("portText");
    QTest::addColumn<bool>("started");
    QTest::addColumn<QByteArray>("utf8");

    // Spelled as bytes so that a look-alike (an ASCII "!" or ",") cannot pass.
    QTest::newRow("started") << u"3"_s << true
                             << QByteArray::fromHex(
                                    "e4b8b2e58fa3 20 33 20 e590afe58aa8e68890e58a9f efbc81");
    QTest::newRow("failed") << u"3"_s << false
                            << QByteArray::fromHex(
                                   "e4b8b2e58fa3 20 33 20 e590afe58aa8e5a4b1e8b4a5 efbc8c "
                                   "e8afb7e9878de696b0e98089e68ba9 efbc81");
    // The text's own blank follows the one after the first word, hence 20 20: nothing is trimmed.
    QTest::newRow("text as read")
        << u" x"_s << true
        << QByteArray::fromHex("e4b8b2e58fa3 20 20 78 20 e590afe58aa8e68890e58a9f efbc81");
}

void TestPortSelection::statusText()
{
    QFETCH(QString, portText);
    QFETCH(bool, started);
    QFETCH(QByteArray, utf8);

    // Compares the encoded bytes, so the result does not depend on how the compiler reads this
    // source file.
    QCOMPARE(portStatusText(portText, started).toUtf8(), utf8);
}

// No GUI application is needed, since the captions are reached only through the PortCaptions
// interface.
QTEST_GUILESS_MAIN(TestPortSelection)
#include "test_port_selection.moc"
