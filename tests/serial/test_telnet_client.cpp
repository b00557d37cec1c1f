// The Telnet side of a serial server as the network line hears it: data
// passes untouched but for a doubled IAC, option requests get one answer,
// COM port answers are collected, however the bytes are split.
#include "serial/telnet_client.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using namespace telnet;

namespace {

// Row text may be spaced freely, since fromHex skips characters that are not hex digits.
QByteArray hex(const QString &text)
{
    return QByteArray::fromHex(text.toLatin1());
}

// The reverse of hex(), in lower case with one space between bytes. Expected columns must be
// written exactly so, because they are compared as strings; no bytes give an empty string.
QString shown(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

// "65:00 00 25 80;6b:00" as heard, code and value.
QString shownAnswers(const std::vector<TelnetClient::ComPortAnswer> &answers)
{
    QStringList parts;
    // The code prints in hex without padding, the value as bytes, so code 0x65 with four value
    // bytes reads "65:00 00 25 80".
    for (const auto &[code, value] : answers)
        parts << QString::number(code, 16) + u':' + shown(value);
    return parts.join(u';');
}

} // namespace

class TestTelnetClient : public QObject
{
    Q_OBJECT

private slots:
    void receive_data();
    void receive();
    void options_data();
    void options();
    void outgoing_data();
    void outgoing();
    void optionStorm_data();
    void optionStorm();
};

void TestTelnetClient::receive_data()
{
    // Each piece becomes one receive() call, so a row with several pieces checks that the parser
    // keeps its place between calls.
    QTest::addColumn<QStringList>("pieces"); // as the socket hands them over, in hex
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("replies");
    QTest::addColumn<QString>("answers");

    QTest::newRow("a reply passes as it is")
        << QStringList{u"03 02 01 11 02 19"_s} << u"03 02 01 11 02 19"_s << QString() << QString();
    // Eight bytes come in and six go out: both pairs shrink to one FF, at the very start and the
    // very end of the data.
    QTest::newRow("a doubled IAC is one FF byte")
        << QStringList{u"ff ff 00 00 00 00 ff ff"_s} << u"ff 00 00 00 00 ff"_s << QString()
        << QString();
    // The first read ends on a lone FF, which could still open a command. It must be held back
    // until the next read shows it was half of a pair.
    QTest::newRow("a doubled IAC split between reads")
        << QStringList{u"41 ff"_s, u"ff 42"_s} << u"41 ff 42"_s << QString() << QString();
    // ser2net 4.3's first words, after ours: SGA both ways is taken, ECHO
    // refused, BINARY and COM-PORT-OPTION agreed without another word.
    QTest::newRow("ser2net's opening")
        << QStringList{u"ff fb 03 ff fd 03 ff fb 01 ff fe 01 ff fd 00 ff fb 00 ff fd 2c"_s}
        << QString() << u"ff fd 03 ff fb 03 ff fe 01"_s << QString();
    // The server asks twice with DO (fd) for option 18. One WONT (fc) is expected, as repeating an
    // answer could keep two peers replying to each other.
    QTest::newRow("an unknown option refused once")
        << QStringList{u"ff fd 18"_s, u"ff fd 18"_s} << QString() << u"ff fc 18"_s << QString();
    // f1 and f9 are commands without an option byte. Taking a third byte with them would swallow
    // the 42 or 43 that follows.
    QTest::newRow("commands inside data are dropped")
        << QStringList{u"41 ff f1 42 ff f9 43"_s} << u"41 42 43"_s << QString() << QString();
    // ff fa 2c opens the COM port subnegotiation and ff f0 closes it. Between them 65 is the code
    // and 00 00 25 80 the value, 9600 in big-endian order.
    QTest::newRow("a COM port answer between data")
        << QStringList{u"41 ff fa 2c 65 00 00 25 80 ff f0 42"_s} << u"41 42"_s << QString()
        << u"65:00 00 25 80"_s;
    // Every parser state has to survive the end of a read here; the closing 01 shows that plain
    // data resumes after the answer.
    QTest::newRow("an answer split in every place")
        << QStringList{u"ff"_s, u"fa"_s, u"2c"_s, u"66"_s, u"08"_s, u"ff"_s, u"f0"_s, u"01"_s}
        << u"01"_s << QString() << u"66:08"_s;
    // Doubling holds inside a subnegotiation too: the first two FF bytes are one value byte, and
    // the third belongs to the closing ff f0.
    QTest::newRow("FF inside an answer")
        << QStringList{u"ff fa 2c 6b ff ff ff f0"_s} << QString() << QString() << u"6b:ff"_s;
    // No ff f0 arrives. The WILL (fb) for option 03 ends the answer, which is kept, and is still
    // answered itself with DO (fd); 44 is data again.
    QTest::newRow("an answer the server ends with a request")
        << QStringList{u"ff fa 2c 69 01 ff fb 03 44"_s} << u"44"_s << u"ff fd 03"_s << u"69:01"_s;
    QTest::newRow("another option's subnegotiation is ignored")
        << QStringList{u"ff fa 18 01 ff f0 45"_s} << u"45"_s << QString() << QString();
}

void TestTelnetClient::receive()
{
    QFETCH(QStringList, pieces);
    QFETCH(QString, data);
    QFETCH(QString, replies);
    QFETCH(QString, answers);

    TelnetClient client;
    // Called for its effect on the negotiation only; the returned bytes are dropped and the
    // expected replies leave them out. In ser2net's opening, the words on BINARY and
    // COM-PORT-OPTION answer this greeting and so need no reply.
    client.greeting();
    QByteArray heard;
    // Data is gathered piece by piece, while replies and answers pile up in the client and are
    // taken once after the last piece.
    for (const QString &piece : pieces)
        heard += client.receive(hex(piece));
    QCOMPARE(shown(heard), data);
    QCOMPARE(shown(client.takeReplies()), replies);
    QCOMPARE(shownAnswers(client.takeComPortAnswers()), answers);
}

void TestTelnetClient::options_data()
{
    QTest::addColumn<QStringList>("pieces"); // after our greeting, in hex
    QTest::addColumn<QString>("replies");
    QTest::addColumn<QString>("binary");  // ours, the server's: on, refused, or -
    QTest::addColumn<QString>("comPort"); // likewise

    // DO (fd) turns our side on and WILL (fb) the server's. COM port ends as "on -" because the
    // greeting only offers it and never asks the server to offer it.
    QTest::newRow("ser2net agrees to all we ask")
        << QStringList{u"ff fd 00 ff fb 00 ff fd 2c"_s} << QString() << u"on on"_s << u"on -"_s;
    QTest::newRow("our COM port offer refused") << QStringList{u"ff fd 00 ff fb 00 ff fe 2c"_s}
                                                << QString() << u"on on"_s << u"refused -"_s;
    // pyserial's server opens with its own offers, COM-PORT-OPTION among
    // them, before it has read ours; then it answers ours.
    QTest::newRow("pyserial: the server's own COM port offer taken, then ours")
        << QStringList{u"ff fb 01 ff fb 03 ff fd 00 ff fb 2c"_s, u"ff fb 00 ff fd 2c"_s}
        << u"ff fe 01 ff fd 03 ff fd 2c"_s << u"on on"_s << u"on on"_s;
    QTest::newRow("the server's offer taken, ours refused")
        << QStringList{u"ff fb 2c"_s, u"ff fe 2c"_s} << u"ff fd 2c"_s << u"- -"_s
        << u"refused on"_s;
    // The second offer changes nothing and draws no reply; the later DO answers our own offer, so
    // both directions end up on.
    QTest::newRow("the server's offer said again: answered once")
        << QStringList{u"ff fb 2c"_s, u"ff fb 2c"_s, u"ff fd 2c"_s} << u"ff fd 2c"_s << u"- -"_s
        << u"on on"_s;
    // WONT (fc) here answers our request for BINARY, so it is recorded as a refusal without a
    // reply.
    QTest::newRow("the server takes COM port but will not send BINARY")
        << QStringList{u"ff fd 00 ff fc 00 ff fd 2c"_s} << QString() << u"on refused"_s
        << u"on -"_s;
    QTest::newRow("the server will not receive BINARY")
        << QStringList{u"ff fe 00 ff fb 00 ff fd 2c"_s} << QString() << u"refused on"_s
        << u"on -"_s;
    // The same WONT now withdraws an option already on, which must be acknowledged with DONT (fe);
    // the state then reads as refused.
    QTest::newRow("BINARY turned off after it was on")
        << QStringList{u"ff fd 00 ff fb 00"_s, u"ff fc 00"_s} << u"ff fe 00"_s << u"on refused"_s
        << u"- -"_s;
}

// Which options are on, and whose refusal turned one down.
void TestTelnetClient::options()
{
    QFETCH(QStringList, pieces);
    QFETCH(QString, replies);
    QFETCH(QString, binary);
    QFETCH(QString, comPort);

    TelnetClient client;
    client.greeting();
    for (const QString &piece : pieces)
        client.receive(hex(piece));
    // Renders both directions of one option, ours first. "On" is tested before "refused", and "-"
    // means neither holds.
    auto state = [&](std::uint8_t option) {
        const QString ours = client.weWill(option)         ? u"on"_s
                             : client.offerRefused(option) ? u"refused"_s
                                                           : u"-"_s;
        const QString theirs = client.serverWill(option)       ? u"on"_s
                               : client.requestRefused(option) ? u"refused"_s
                                                               : u"-"_s;
        return ours + u' ' + theirs;
    };
    QCOMPARE(shown(client.takeReplies()), replies);
    QCOMPARE(state(kBinary), binary);
    QCOMPARE(state(kComPort), comPort);
}

void TestTelnetClient::optionStorm_data()
{
    QTest::addColumn<QByteArray>("request"); // said by the server over and over
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("storm");
    QTest::addColumn<int>("replyBytes"); // all the answers owed for it, together

    const int most = TelnetClient::kMostOptionChanges;
    QByteArray everyOption;
    for (int option = 0; option < 256; ++option)
        everyOption += hex(u"ff fb %1 ff fd %1"_s.arg(option, 2, 16, QLatin1Char('0')));
    // Declined or agreed once each: 512 answers, less 3 for ours (BINARY
    // both ways and COM-PORT-OPTION, asked already in the greeting).
    QTest::newRow("every option offered and asked for, again and again")
        << everyOption << 50 << false << (512 - 3) * 3;
    QTest::newRow("an option already on asked for again")
        << hex(u"ff fd 03"_s) << 10000 << false << 3;
    QTest::newRow("an option turned on and off without end")
        << hex(u"ff fd 03 ff fe 03 ff fb 03 ff fc 03"_s) << 10000 << true << (2 + most) * 3;
    QTest::newRow("BINARY turned off and on without end")
        << hex(u"ff fe 00 ff fd 00"_s) << 10000 << true << (1 + most) * 3;
}

// However long a server goes on, what it is owed stays bounded: a request for
// the state an option is in is not answered again, and past a few dozen
// changes the client stops answering and says so.
void TestTelnetClient::optionStorm()
{
    QFETCH(QByteArray, request);
    QFETCH(int, times);
    QFETCH(bool, storm);
    QFETCH(int, replyBytes);

    TelnetClient client;
    client.greeting();
    qsizetype owed = 0;
    for (int i = 0; i < times; ++i) {
        QVERIFY(client.receive(request).isEmpty());
        owed += client.takeReplies().size();
    }
    QCOMPARE(client.optionStorm(), storm);
    QCOMPARE(owed, qsizetype(replyBytes));
}

void TestTelnetClient::outgoing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");

    // WILL BINARY, DO BINARY, WILL COM-PORT-OPTION: BINARY is negotiated separately for each
    // direction.
    QTest::newRow("greeting") << TelnetClient().greeting() << u"ff fb 00 ff fd 00 ff fb 2c"_s;
    QTest::newRow("a frame without FF") << TelnetClient::escape(hex(u"03 02 01 11 01 02 1a"_s))
                                        << u"03 02 01 11 01 02 1a"_s;
    // Only the leading FF is doubled, so seven bytes become eight on the wire. The checksum 02 is
    // the low byte of the sum 0x102, taken before escaping.
    QTest::newRow("a frame to motor 0000FF")
        << TelnetClient::escape(hex(u"ff 00 00 00 01 02 02"_s)) << u"ff ff 00 00 00 01 02 02"_s;
    QTest::newRow("set baud rate 9600")
        << TelnetClient::comPortCommand(kSetBaudRate, hex(u"00 00 25 80"_s))
        << u"ff fa 2c 01 00 00 25 80 ff f0"_s;
    // The value is a single byte, hence the one-character QByteArray; it follows command code 05
    // in the frame.
    QTest::newRow("RTS on")
        << TelnetClient::comPortCommand(kSetControl, QByteArray(1, char(kControlRtsOn)))
        << u"ff fa 2c 05 0b ff f0"_s;
}

void TestTelnetClient::outgoing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QCOMPARE(shown(bytes), expected);
}

QTEST_GUILESS_MAIN(TestTelnetClient)
#include "test_telnet_client.moc"
