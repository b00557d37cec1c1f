// motor485ctl as a child process: its status and what it printed, with the
// port folder it numbers ports from. A run that does not end within
// kCtlRunLimitMs is killed and reads as status -1 with no output. The test's
// target names the program in MOTOR485_CTL_PATH.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

constexpr int kCtlRunLimitMs = 30'000;

struct CtlRun
{
    int status = -1;
    QString out;
    QString err;
};

inline QProcessEnvironment environmentFor(const QString &portDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MOTOR485_PORT_DIR"), portDir);
    return env;
}

inline CtlRun runCtl(const QString &portDir, const QStringList &args)
{
    QProcess ctl;
    ctl.setProcessEnvironment(environmentFor(portDir));
    ctl.start(QString::fromUtf8(MOTOR485_CTL_PATH), args);
    CtlRun run;
    if (!ctl.waitForFinished(kCtlRunLimitMs)) {
        ctl.kill();
        ctl.waitForFinished();
        return run;
    }
    run.status = ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1;
    run.out = QString::fromUtf8(ctl.readAllStandardOutput());
    run.err = QString::fromUtf8(ctl.readAllStandardError());
    return run;
}
