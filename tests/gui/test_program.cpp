// Start-up and the one road out: every trigger ends the program the same way,
// and nothing is destroyed under a handler that is still running.
#include "window_fixture.h"

#include "app/program.h"
#include "serial/serial_link.h"

#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>

#include <csignal>

// Drives a Program through its event loop and checks how it ends. Tests that need a live window
// arm a timer first and then call run(), which blocks; the timer's lambda acts on the window from
// inside the loop, and the checks follow once run() has returned. init() must have made the
// fixture before makeProgram() builds on its state. The failure cases use a factory that yields no
// window, or start the built binary as a separate process without a display.
class TestProgram : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void exitRoads_data();
    void exitRoads();
    void queuedReplyHandledBeforeDestruction();
    void exitAskedInsideNestedDispatch();
    void fatalStart();
    void noDisplay();

private:
    Program &makeProgram();
    std::unique_ptr<WindowFixture> f;
    std::unique_ptr<Program> program;
};

void TestProgram::init()
{
    f = std::make_unique<WindowFixture>();
}

void TestProgram::cleanup()
{
    // The Program was built on the fixture's state, so it has to go first.
    program.reset();
    f.reset();
}

// The returned reference is good until cleanup() or the next call, since the member owns the
// Program.
Program &TestProgram::makeProgram()
{
    // Captured by value below: a factory called after this function returns would find a reference
    // to this local dangling.
    const QString portFile = f->portFile();
    program = std::make_unique<Program>(*f->state, [portFile](ProcessState &s) {
        return std::make_unique<MainWindow>(s, portFile);
    });
    return *program;
}

void TestProgram::exitRoads_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("close box") << u"close"_s << false;
    QTest::newRow("Esc") << u"esc"_s << false;
    // Must equal the menu action's text exactly: exitRoads() looks the action up by it, and with
    // no match nothing would ask run() to end.
    QTest::newRow("退出程序") << u"退出程序"_s << false;
    QTest::newRow("退出") << u"退出"_s << false;
    QTest::newRow("退出程序 while in tray") << u"退出程序"_s << true;
    QTest::newRow("退出 while in tray") << u"退出"_s << true;
    // The ends of a session: log-out, a closed terminal, Ctrl-C.
    QTest::newRow("SIGTERM") << u"SIGTERM"_s << false;
    QTest::newRow("SIGHUP") << u"SIGHUP"_s << false;
    QTest::newRow("SIGINT") << u"SIGINT"_s << false;
    QTest::newRow("SIGTERM while in tray") << u"SIGTERM"_s << true;
    QTest::newRow("SIGHUP while in tray") << u"SIGHUP"_s << true;
    QTest::newRow("SIGINT while in tray") << u"SIGINT"_s << true;
}

void TestProgram::exitRoads()
{
    QFETCH(QString, trigger);
    QFETCH(bool, hidden);
    f->writePortFile("9");
    Program &p = makeProgram();
    bool iconWasShown = false;
    // Fires only once an event loop runs, so inside p.run(). Capturing locals by reference works
    // because run() keeps this frame alive.
    QTimer::singleShot(50, [&] {
        MainWindow *w = p.window();
        // Noted now because the window is gone after run(), and before minimising, so it shows the
        // icon was there already.
        iconWasShown = w->tray().trayIcon() && w->tray().trayIcon()->isVisible();
        if (hidden)
            w->tray().minimiseToTray();
        if (trigger == u"close") {
            w->close();
        } else if (trigger == u"esc") {
            QTest::keyClick(w, Qt::Key_Escape);
        } else if (trigger.startsWith(u"SIG")) {
            // raise() hits the test process itself, and the default action of all three signals
            // would kill it, so a handler must be in place by now. Any other name starting with
            // SIG would be sent as SIGINT.
            const int signal = trigger == u"SIGTERM"  ? SIGTERM
                               : trigger == u"SIGHUP" ? SIGHUP
                                                      : SIGINT;
            ::raise(signal);
        } else {
            for (QAction *a : w->trayMenu()->actions())
                if (a->text() == trigger)
                    a->trigger();
        }
    });
    QCOMPARE(p.run(), 0);
    QVERIFY(iconWasShown);
    QCOMPARE(p.window(), nullptr);
    QFile saved(f->portFile());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("9"));
}

void TestProgram::queuedReplyHandledBeforeDestruction()
{
    PseudoTerminal pty;
    f->linkPort(1, pty);
    Program &p = makeProgram();
    int delivered = 0;
    QTimer::singleShot(50, [&] {
        connect(&p.window()->serialLink(), &SerialLink::byteReceived, [&] { ++delivered; });
        // A valid reply, as its last byte is the sum of the others: 01+02+03+11+2a = 41 in hex.
        // The sleep below dispatches no events, so all six bytes are still unread when the exit is
        // requested.
        pty.send(QByteArray::fromHex("010203112a41"));
        QThread::msleep(20); // the reply is in the device before the exit starts
        emit p.window()->exitRequested();
    });
    QCOMPARE(p.run(), 0);
    QCOMPARE(delivered, 6);
}

void TestProgram::exitAskedInsideNestedDispatch()
{
    PseudoTerminal pty;
    f->linkPort(1, pty);
    Program &p = makeProgram();
    int seen = 0;
    QTimer::singleShot(50, [&] {
        MainWindow *w = p.window();
        // The request is queued with the fifth byte; the sixth completes a
        // valid reply whose handler dispatches it while still running.
        connect(&w->serialLink(), &SerialLink::byteReceived, w, [&, w] {
            // Equality, not a threshold: the sixth byte passes here too and must not ask again.
            if (++seen == 5)
                emit w->exitRequested();
        });
        pty.send(QByteArray::fromHex("010203112a41"));
    });
    QCOMPARE(p.run(), 0);
    QCOMPARE(seen, 6);
    QCOMPARE(p.window(), nullptr);
}

void TestProgram::fatalStart()
{
    program = std::make_unique<Program>(
        *f->state, [](ProcessState &) { return std::unique_ptr<MainWindow>(); });
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QTimer poll;
    // The message box blocks inside run(), but its own event loop keeps this repeating timer
    // going. Without accept() run() would never return.
    connect(&poll, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            box->accept();
        }
    });
    poll.start(20);
    QCOMPARE(program->run(), -1);
    QCOMPARE(caption, u"错误"_s);
    QCOMPARE(text, u"运行时出错!\n\n错误信息：载入启动窗口失败"_s);
    QCOMPARE(icon, QMessageBox::Critical);
    QVERIFY(!QFile::exists(f->portFile())); // neither read nor written
}

void TestProgram::noDisplay()
{
    QProcess motor;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    env.remove(u"DISPLAY"_s);
    env.remove(u"WAYLAND_DISPLAY"_s);
    motor.setProcessEnvironment(env);
    motor.start(QString::fromUtf8(MOTOR485_BINARY), {});
    QVERIFY(motor.waitForFinished(20000));
    // Qt aborts the process when it cannot load a platform plugin, which would show as CrashExit;
    // a normal exit proves the program noticed the lack of a display first.
    QCOMPARE(motor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(motor.exitCode(), 255); // -1 as the process status
    QVERIFY(QString::fromUtf8(motor.readAllStandardError()).contains(u"载入启动窗口失败"_s));
}

QTEST_MAIN(TestProgram)
#include "test_program.moc"
