// What the command line does, read by the parser and seen from outside: both
// programs show the one version, motor485 --help says where the port number
// is kept, and a mistake ends with status 2 before any window is tried.
#include "app/command_line.h"

#include <QProcess>
#include <QtTest>

using namespace Qt::StringLiterals;

// Checks parseCommandLine() directly, then runs the two built programs as child processes. Qt Test
// calls each _data slot first, and its rows feed the slot of the same name, one call per row. The
// parse rows compare the action and the error text; the run rows compare the exit status and both
// output streams. Calls share no state, since each one parses or starts a process afresh.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void run_data();
    void run();
};

void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("args");
    // The enum travels as an int, so it needs no meta-type of its own; parse() casts the parsed
    // action the same way before comparing.
    QTest::addColumn<int>("action");       // CommandLine::Action
    QTest::addColumn<QString>("mentions"); // in the error

    using A = CommandLine::Action;
    QTest::newRow("none") << QStringList{} << int(A::Run) << u""_s;
    QTest::newRow("help") << QStringList{u"--help"_s} << int(A::ShowHelp) << u""_s;
    QTest::newRow("-h") << QStringList{u"-h"_s} << int(A::ShowHelp) << u""_s;
    QTest::newRow("version") << QStringList{u"--version"_s} << int(A::ShowVersion) << u""_s;
    // Version comes first here, so a parser that stopped at the first option it knew would fail
    // this row.
    QTest::newRow("help wins over version")
        << QStringList{u"--version"_s, u"--help"_s} << int(A::ShowHelp) << u""_s;
    // The word after -platform is taken as its value. Without that, offscreen would be refused as
    // a stray argument, as com3 is below.
    QTest::newRow("Qt's platform")
        << QStringList{u"-platform"_s, u"offscreen"_s} << int(A::Run) << u""_s;
    QTest::newRow("Qt's option with two dashes")
        << QStringList{u"--display"_s, u":1"_s} << int(A::Run) << u""_s;
    QTest::newRow("session restore")
        << QStringList{u"-session"_s, u"10abc_1"_s} << int(A::Run) << u""_s;
    QTest::newRow("style inline") << QStringList{u"-style=fusion"_s} << int(A::Run) << u""_s;
    QTest::newRow("Qt flag") << QStringList{u"-reverse"_s} << int(A::Run) << u""_s;
    QTest::newRow("unknown option")
        << QStringList{u"--port"_s, u"3"_s} << int(A::Fail) << u"'--port'"_s;
    QTest::newRow("stray argument") << QStringList{u"com3"_s} << int(A::Fail) << u"'com3'"_s;
    QTest::newRow("lone dash") << QStringList{u"-"_s} << int(A::Fail) << u"'-'"_s;
    // A mistake outranks help: the rest of the line is still checked after --help, and -x turns
    // the result into Fail.
    QTest::newRow("unknown after help")
        << QStringList{u"--help"_s, u"-x"_s} << int(A::Fail) << u"'-x'"_s;
    QTest::newRow("Qt option without its value")
        << QStringList{u"-platform"_s} << int(A::Fail) << u"-platform"_s;
    // The inline form depends on the option: -style=fusion passes above, while -platform=xcb is
    // refused as a whole.
    QTest::newRow("Qt option inline where Qt takes none")
        << QStringList{u"-platform=xcb"_s} << int(A::Fail) << u"-platform=xcb"_s;
    QTest::newRow("version with a value")
        << QStringList{u"--version=1"_s} << int(A::Fail) << u"--version=1"_s;
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, args);
    QFETCH(int, action);
    QFETCH(QString, mentions);
    const CommandLine line = parseCommandLine(args);
    QCOMPARE(int(line.action), action);
    // Every string contains the empty string, so a row that expects no error passes here whatever
    // the parser said. The next comparison closes that gap: an empty text demands an empty error,
    // and a non-empty text demands an error.
    QVERIFY2(line.error.contains(mentions), qPrintable(line.error));
    QCOMPARE(line.error.isEmpty(), mentions.isEmpty());
}

void TestCommandLine::run_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("out"); // texts on stdout
    QTest::addColumn<QString>("err");     // text on stderr; empty: nothing there

    const QString motor = QString::fromUtf8(MOTOR485_BINARY);
    const QString sim = QString::fromUtf8(MOTOR485_SIM_BINARY);
    const QString version = QString::fromUtf8(MOTOR485_VERSION);
    // The help has to name the port file by its absolute path beside the binary: for
    // /b/app/motor485 that is the file in /b/app.
    const QString besideProgram = QFileInfo(motor).absolutePath() + u"/端口列表.TXT"_s;

    QTest::newRow("motor485 --version") << motor << QStringList{u"--version"_s} << 0
                                        << QStringList{u"motor485 "_s + version + u'\n'} << u""_s;
    QTest::newRow("motor485-sim --version")
        << sim << QStringList{u"--version"_s} << 0
        << QStringList{u"motor485-sim "_s + version + u'\n'} << u""_s;
    // The newline and four spaces before the path and the newline after it pin it to an indented
    // line of its own.
    QTest::newRow("motor485 --help")
        << motor << QStringList{u"--help"_s} << 0
        << QStringList{u"Usage: motor485"_s, u"RS-485"_s, u"MOTOR485_PORT_DIR"_s,
                       u"XDG_CONFIG_HOME"_s, u"\n    "_s + besideProgram + u'\n'}
        << u""_s;
    QTest::newRow("unknown option") << motor << QStringList{u"--bogus"_s} << 2 << QStringList{}
                                    << u"motor485: unknown option '--bogus'"_s;
    QTest::newRow("stray argument") << motor << QStringList{u"COM3"_s} << 2 << QStringList{}
                                    << u"motor485: unexpected argument 'COM3'"_s;
}

// Without a display: a program that tried to open its window would end with
// the start-up failure (255) instead.
void TestCommandLine::run()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QStringList, out);
    QFETCH(QString, err);

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Replaces any platform the test run itself was given, such as offscreen. With both display
    // variables removed as well, a window cannot open even on a desktop.
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    env.remove(u"DISPLAY"_s);
    env.remove(u"WAYLAND_DISPLAY"_s);
    process.setProcessEnvironment(env);
    process.start(program, args);
    // Also false when the program could not be started, so a wrong path fails here. The limit is
    // 20 seconds.
    QVERIFY(process.waitForFinished(20000));
    // The exit code means something only after a normal exit, so a crash has to be ruled out
    // first.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QString stdoutText = QString::fromUtf8(process.readAllStandardOutput());
    const QString stderrText = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(process.exitCode() == status, qPrintable(stderrText));
    for (const QString &text : out)
        QVERIFY2(stdoutText.contains(text), qPrintable(stdoutText));
    // With no texts the loop above checks nothing, so silence on stdout needs its own comparison.
    if (out.isEmpty())
        QCOMPARE(stdoutText, QString());
    // An exact comparison, since contains() would accept anything here: even a stray warning on
    // stderr fails a row that expects none.
    if (err.isEmpty())
        QCOMPARE(stderrText, QString());
    else
        QVERIFY2(stderrText.contains(err), qPrintable(stderrText));
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
