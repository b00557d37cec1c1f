// The signal bridge: a signal reaches the event loop as caught(), a signal
// ignored before stays ignored, the dispositions found are back afterwards,
// and a second bridge after the first still wakes (the pipe outlives both).
#include "posix/signal_bridge.h"

#include <QSignalSpy>
#include <QtTest>

#include <csignal>

namespace {

void ownHandler(int) {}

} // namespace

class TestSignalBridge : public QObject
{
    Q_OBJECT

private slots:
    void caughtFromTheEventLoop_data();
    void caughtFromTheEventLoop();
    void ignoredStaysIgnored();
    void dispositionsComeBack();
};

void TestSignalBridge::caughtFromTheEventLoop_data()
{
    QTest::addColumn<int>("bridges"); // made one after another
    QTest::newRow("one bridge") << 1;
    QTest::newRow("a second bridge after the first") << 2;
}

void TestSignalBridge::caughtFromTheEventLoop()
{
    QFETCH(int, bridges);
    for (int i = 0; i < bridges; ++i) {
        SignalBridge bridge{SIGUSR1, SIGUSR2};
        QSignalSpy caught(&bridge, &SignalBridge::caught);
        ::raise(SIGUSR2);
        QCOMPARE(caught.count(), 0); // not from inside the handler
        QTRY_COMPARE(caught.count(), 1);
        QCOMPARE(caught.at(0).at(0).toInt(), SIGUSR2);
    }
}

void TestSignalBridge::ignoredStaysIgnored()
{
    ::signal(SIGUSR1, SIG_IGN);
    {
        SignalBridge bridge{SIGUSR1};
        QSignalSpy caught(&bridge, &SignalBridge::caught);
        ::raise(SIGUSR1); // ignored: the process goes on, nothing is caught
        QTest::qWait(50);
        QCOMPARE(caught.count(), 0);
    }
    struct sigaction now = {};
    ::sigaction(SIGUSR1, nullptr, &now);
    QVERIFY(now.sa_handler == SIG_IGN);
    ::signal(SIGUSR1, SIG_DFL);
}

void TestSignalBridge::dispositionsComeBack()
{
    ::signal(SIGUSR2, ownHandler);
    {
        SignalBridge bridge{SIGUSR2};
        struct sigaction during = {};
        ::sigaction(SIGUSR2, nullptr, &during);
        QVERIFY(during.sa_handler != ownHandler);
    }
    struct sigaction after = {};
    ::sigaction(SIGUSR2, nullptr, &after);
    QVERIFY(after.sa_handler == ownHandler);
    ::signal(SIGUSR2, SIG_DFL);
}

QTEST_GUILESS_MAIN(TestSignalBridge)
#include "test_signal_bridge.moc"
