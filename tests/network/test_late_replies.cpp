// Replies that come after their command gave up. A raw serial server that
// takes its connection late: the kernel accepts and
// keeps our frames while ser2net does not run, then ser2net forwards them all
// at once and the motor answers each in turn, long after the commands that
// sent them gave up. No command may take another's reply: each open moves
// the simulated motor one step, so the n-th frame's reply carries position n,
// and a command's reply must carry the number of one of its own tries.
#include "ser2net_server.h"
#include "tests/ctl/ctl_run.h"
#include "tests/sim/sim_process.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

class TestLateReplies : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void serverTakesTheConnectionLate_data();
    void serverTakesTheConnectionLate();
    void localMotorSlowerThanTheTimeout_data();
    void localMotorSlowerThanTheTimeout();
};

void TestLateReplies::initTestCase()
{
}

void TestLateReplies::serverTakesTheConnectionLate_data()
{
    // ser2net runs again this long after the first command gave up; the
    // held frames' replies land in the second command, or a later one.
    QTest::addColumn<int>("moreMs");
    QTest::addColumn<int>("retries");
    QTest::newRow("at once") << 0 << 0;
    QTest::newRow("two commands later") << 450 << 0;
    // Every try of the commands given up on is owed its reply.
    QTest::newRow("with retries, at once") << 0 << 2;
    QTest::newRow("with retries, mid-command") << 450 << 2;
}

void TestLateReplies::serverTakesTheConnectionLate()
{
    QFETCH(int, moreMs);
    QFETCH(int, retries);
    if (Ser2netServer::program().isEmpty())
        QSKIP("ser2net is not installed (scripts/test installs it)");
    SimFixture sim(QString::fromUtf8(MOTOR485_SIM_PATH), {u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    Ser2netServer server(Ser2netServer::Mode::Raw, QFileInfo(sim.port(1)).canonicalFilePath());
    QVERIFY2(server.start(), qPrintable(server.output()));

    server.suspend();
    QProcess ctl;
    ctl.setProcessEnvironment(environmentFor(sim.portDir()));
    ctl.start(QString::fromUtf8(MOTOR485_CTL_PATH),
              {u"--device"_s, server.url(), u"--retries"_s, QString::number(retries),
               u"--timeout"_s, u"300"_s, u"--repeat"_s, u"8"_s, u"--count"_s, u"1"_s, u"--json"_s,
               u"open"_s});
    // The first command has given up: its frame waits in the kernel.
    QVERIFY(ctl.waitForReadyRead(kCtlRunLimitMs));
    QTest::qWait(moreMs);
    server.resume();
    QVERIFY(ctl.waitForFinished(kCtlRunLimitMs));
    CtlRun run;
    run.out = QString::fromUtf8(ctl.readAllStandardOutput());
    run.err = QString::fromUtf8(ctl.readAllStandardError());

    int command = 0;
    int triesBefore = 0; // frames sent by the commands before this one
    int replied = 0;
    int late = 0;
    for (const QString &line : run.out.split(u'\n', Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o[u"type"_s].toString() != u"command"_s)
            continue;
        ++command;
        const int tries = o[u"tries"_s].toInt();
        if (o[u"ok"_s].toBool()) {
            ++replied;
            const int value = o[u"value"_s].toInt();
            QVERIFY2(value > triesBefore && value <= triesBefore + tries,
                     qPrintable(u"command %1 (frames %2 to %3) took the reply to frame %4: %5"_s
                                    .arg(command)
                                    .arg(triesBefore + 1)
                                    .arg(triesBefore + tries)
                                    .arg(value)
                                    .arg(line)));
        }
        triesBefore += tries;
        for (const QJsonValue &r : o[u"rejected"_s].toArray())
            late += r[u"why"_s].toString() == u"late reply to an earlier command"_s ? 1 : 0;
    }
    QVERIFY2(command == 8, qPrintable(run.out + run.err));
    // Every frame reached the motor; the last ones, sent with ser2net running,
    // are answered in their own time.
    QCOMPARE(sim.framesReceived().size(), triesBefore);
    // The held replies came while a later command waited, and went to theirs.
    QVERIFY2(late >= 1, qPrintable(run.out));
    QVERIFY2(replied >= 1, qPrintable(run.out));
}

void TestLateReplies::localMotorSlowerThanTheTimeout_data()
{
    QTest::addColumn<int>("timeoutMs");
    for (const int timeout : {50, 200, 500, 1500})
        QTest::addRow("--timeout %d", timeout) << timeout;
}

// A local adapter holds bytes back only briefly, but a motor slower than
// the command's timeout answers after it all the same: that reply reaches
// the next command, which must show it as late and not take it. Each open
// moves the motor one step: the n-th frame's reply carries position n.
void TestLateReplies::localMotorSlowerThanTheTimeout()
{
    QFETCH(int, timeoutMs);
    // The reply to the first frame comes while the second command waits.
    const int replyDelayMs = timeoutMs + 50 + timeoutMs / 2;
    SimFixture sim(QString::fromUtf8(MOTOR485_SIM_PATH),
                   {u"--ports"_s, u"1"_s, u"--reply-delay"_s, QString::number(replyDelayMs)});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const CtlRun run = runCtl(sim.portDir(), {u"--port"_s, u"1"_s, u"--timeout"_s,
                                              QString::number(timeoutMs), u"--retries"_s, u"0"_s,
                                              u"--repeat"_s, u"2"_s, u"--interval"_s, u"50"_s,
                                              u"--count"_s, u"1"_s, u"--json"_s, u"open"_s});
    QVERIFY2(run.status == 1, qPrintable(run.out + run.err));
    QList<QJsonObject> commands;
    for (const QString &line : run.out.split(u'\n', Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o[u"type"_s].toString() == u"command"_s)
            commands << o;
    }
    QCOMPARE(commands.size(), 2);
    // Neither command's own reply came within its time; the first's came
    // while the second waited.
    QVERIFY2(!commands[0][u"ok"_s].toBool(), qPrintable(run.out));
    QVERIFY2(!commands[1][u"ok"_s].toBool(), qPrintable(run.out));
    const QJsonArray rejected = commands[1][u"rejected"_s].toArray();
    QVERIFY2(rejected.size() == 1 &&
                 rejected[0][u"why"_s].toString() == u"late reply to an earlier command"_s &&
                 rejected[0][u"bytes"_s].toString() == u"03 02 01 11 01 18"_s,
             qPrintable(run.out));
}

QTEST_GUILESS_MAIN(TestLateReplies)
#include "test_late_replies.moc"
