// The yardstick for start-up time and memory: the least a Qt Widgets window
// with a handful of controls costs, built with the same flags as motor485.
// Its captions are Chinese too, as the tool's must be, so that both load the
// same kind of font.
//
//   bench_bare_window [TICK_MS]   TICK_MS: a timer that ticks and does nothing,
//                                 the yardstick for a window that sits idle
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("窗口"));
    window.menuBar()->addMenu(QStringLiteral("菜单"));

    auto *client = new QWidget(&window);
    window.setCentralWidget(client);
    auto *box = new QGroupBox(QStringLiteral("分组"), client);
    box->setGeometry(8, 8, 224, 152);
    auto *label = new QLabel(QStringLiteral("地址"), box);
    label->setGeometry(8, 32, 88, 24);
    auto *field = new QLineEdit(QStringLiteral("010203"), box);
    field->setGeometry(112, 32, 96, 24);
    const char16_t *captions[] = {u"开", u"停", u"关"};
    int x = 8;
    for (const char16_t *caption : captions) {
        auto *button = new QPushButton(QString::fromUtf16(caption), client);
        button->setGeometry(x, 176, 80, 40);
        x += 96;
    }
    window.setFixedSize(622, 432);
    window.show();

    QTimer tick;
    const int tickMs = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 0;
    if (tickMs > 0)
        tick.start(tickMs);
    return QApplication::exec();
}
