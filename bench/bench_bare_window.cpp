// The yardstick for start-up time and memory: the least a Qt Widgets window
// costs, a QMainWindow with one Latin label, as large as motor485's window
// and built with the same flags.
//
//   bench_bare_window [TICK_MS]   TICK_MS: a timer that ticks and does nothing,
//                                 the yardstick for a window that sits idle
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.setCentralWidget(new QLabel(QStringLiteral("Motor"), &window));
    window.setFixedSize(622, 432);
    window.show();

    QTimer tick;
    const int tickMs = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 0;
    if (tickMs > 0)
        tick.start(tickMs);
    return QApplication::exec();
}
