/*
 * Compares the main window with its fixed design: geometry, texts, colours, fonts, menu, focus
 * order and timers, along with the way it reports a port that fails to open. A fresh fixture is
 * made before each test, but the test itself starts the window, because port links and the port
 * file have to be in place before that. Two tests need no window: one drives setTimerPeriod() with
 * a timer of its own, the other compares the tray icon with a stored picture.
 */
#include "window_fixture.h"

#include "ui/timer_period.h"
#include "ui/tray_icon.h"

#include "tray_icon_reference.xpm"

#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QToolTip>

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void windowSettings();
    void controls_data();
    void controls();
    void fieldsAndColours();
    void menuItems();
    void timers();
    void timerPeriod_data();
    void timerPeriod();
    void tabCycle();
    void firstActivationFocus();
    void disabledFocusRequestKeepsFocus();
    void enterDoesNothing();
    void escapeAsksToClose();
    void statusLineFont();
    void statusToolTipSaysWhy();
    void trayIconPixels();

private:
    // Holds a fixture only while a test runs; the window exists only once the test has called
    // start().
    std::unique_ptr<WindowFixture> f;
};

void TestMainWindow::init()
{
    f = std::make_unique<WindowFixture>();
}

void TestMainWindow::cleanup()
{
    f.reset();
}

void TestMainWindow::windowSettings()
{
    MainWindow &w = f->start();
    QCOMPARE(w.windowTitle(), u"2016-12-30-KVT-卓澜达-MX2301-485控制程序-7字节程序-9600-枫川码"_s);
    // Offscreen there is no frame: the window is the whole 622 x 432.
    QCOMPARE(w.frameGeometry().size(), QSize(622, 432));
    // Equal minimum and maximum sizes are what keeps the window from being resized.
    QCOMPARE(w.minimumSize(), w.maximumSize());
    const Qt::WindowFlags flags = w.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowStaysOnTopHint));
    const QRect screen = w.screen()->geometry();
    // Integer centres can be off by a pixel on each axis when a size is even, hence the tolerance
    // of 2 for both together.
    const QPoint offCentre = w.frameGeometry().center() - screen.center();
    QVERIFY2(offCentre.manhattanLength() <= 2, "centred at creation");
    QCOMPARE(w.palette().color(QPalette::Window), QColor(255, 128, 0));
}

void TestMainWindow::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("place"); // in the client area below the menu bar
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    // The object name also serves as the row's tag, so a failure names the control. The UTF-8 copy
    // is temporary, which is fine because newRow() keeps its own copy of the tag.
    auto row = [](const char16_t *name, const char *kind, QRect place, const char16_t *text,
                  bool enabled) {
        const QString n = QString::fromUtf16(name);
        QTest::newRow(n.toUtf8()) << n << QString::fromLatin1(kind) << place
                                  << QString::fromUtf16(text) << enabled;
    };
    row(u"分组框5", "QGroupBox", {8, 8, 208, 152}, u"", true);
    row(u"按钮_COM减", "QPushButton", {16, 24, 48, 24}, u"COM-", true);
    row(u"标签_COM", "QLabel", {80, 24, 64, 24}, u"COM1", true);
    row(u"按钮_COM加", "QPushButton", {160, 24, 48, 24}, u"COM+", true);
    // This is the failure text because the test links no port before it starts the window. The
    // start is tried with port 1, in line with the COM1 caption above.
    row(u"标签_端口选择", "QLabel", {16, 48, 192, 24}, u"串口 1 启动失败，请重新选择！", true);
    row(u"按钮_通读地址", "QPushButton", {16, 88, 192, 24}, u"--", false);
    row(u"标签6", "QLabel", {16, 128, 104, 24}, u"通读所取得的地址=", false);
    // The three enabled fields and this disabled one are all GuardedField. The row expects the
    // exact class, not just some QLineEdit.
    row(u"编辑框_通读地址", "GuardedField", {128, 128, 80, 24}, u"", false);
    row(u"分组框1", "QGroupBox", {232, 8, 224, 152}, u"地址为十六进制(HEX)", true);
    row(u"标签1", "QLabel", {256, 40, 88, 24}, u"通道号", true);
    row(u"编辑框_目标位置", "GuardedField", {344, 40, 96, 24}, u"1", true);
    row(u"标签2", "QLabel", {256, 80, 88, 24}, u"发送次数", true);
    row(u"编辑框_实际位置", "GuardedField", {344, 80, 96, 24}, u"2", true);
    row(u"标签3", "QLabel", {256, 128, 88, 24}, u"目标地址", true);
    row(u"编辑框_目标地址", "GuardedField", {344, 128, 96, 24}, u"010203", true);
    row(u"分组框3", "QGroupBox", {8, 160, 448, 128}, u"", true);
    row(u"按钮_开", "QPushButton", {16, 176, 80, 40}, u"开ZC", true);
    row(u"按钮_停", "QPushButton", {184, 176, 80, 40}, u"停XVN", true);
    row(u"按钮_关", "QPushButton", {360, 176, 80, 40}, u"关BM", true);
    row(u"按钮_全速开", "QPushButton", {16, 232, 80, 40}, u"调角度开", true);
    row(u"按钮_比例控制", "QPushButton", {120, 232, 96, 40}, u"--", false);
    row(u"按钮_读当前位置", "QPushButton", {232, 232, 112, 40}, u"--", false);
    row(u"按钮_全速关", "QPushButton", {360, 232, 80, 40}, u"调角度关", true);
    row(u"按钮1", "QPushButton", {200, 320, 96, 40}, u"对码", true);
}

void TestMainWindow::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    QFETCH(bool, enabled);

    MainWindow &w = f->start();
    QWidget *control = f->child(name);
    QVERIFY2(control, qPrintable(name));
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), kind);
    // Mapped to the central widget, so the table holds for a control whatever its parent is, a
    // group box or the central widget itself.
    const QPoint at = control->mapTo(w.centralWidget(), QPoint(0, 0));
    QCOMPARE(QRect(at, control->size()), place);
    // Ties the table's origin to the lower edge of the menu bar; without this, correct places
    // could still be drawn shifted in the window.
    QCOMPARE(w.centralWidget()->mapTo(&w, QPoint(0, 0)).y(), w.menuBar()->height());
    QVERIFY(control->isVisible());
    QCOMPARE(control->isEnabled(), enabled);
    QString shown;
    if (auto *b = qobject_cast<QPushButton *>(control)) {
        shown = b->text();
        // A default or auto-default button could be pressed by Enter from elsewhere in a dialog or
        // while focused. Here Enter must not send a command, which enterDoesNothing() tries with
        // real keys.
        QVERIFY(!b->isDefault());
        QVERIFY(!b->autoDefault());
    } else if (auto *l = qobject_cast<QLabel *>(control)) {
        shown = l->text();
        QCOMPARE(l->palette().color(QPalette::Window), QColor(255, 128, 0));
        // Read from the Disabled group because styles normally grey out disabled text, and 标签6 is
        // disabled but still has to be black.
        QCOMPARE(l->palette().color(QPalette::Disabled, QPalette::WindowText), QColor(Qt::black));
    } else if (auto *e = qobject_cast<QLineEdit *>(control)) {
        shown = e->text();
        QCOMPARE(e->alignment(), Qt::AlignCenter);
    } else if (auto *g = qobject_cast<QGroupBox *>(control)) {
        shown = g->title();
        QCOMPARE(g->palette().color(QPalette::Window), QColor(255, 128, 0));
    }
    QCOMPARE(shown, text);
}

void TestMainWindow::fieldsAndColours()
{
    f->start();
    const QColor white(255, 255, 255), silver(192, 192, 192);
    QCOMPARE(f->field(u"编辑框_目标位置"_s)->palette().color(QPalette::Base), white);
    QCOMPARE(f->field(u"编辑框_实际位置"_s)->palette().color(QPalette::Base), white);
    QCOMPARE(f->field(u"编辑框_目标地址"_s)->palette().color(QPalette::Base), white);
    QLineEdit *readBack = f->field(u"编辑框_通读地址"_s);
    // This field is disabled, so the colour that shows is the one in the Disabled group. The other
    // three are enabled and are read from the current group.
    QCOMPARE(readBack->palette().color(QPalette::Disabled, QPalette::Base), silver);
    QVERIFY(readBack->isReadOnly());
    // Screen readers and UI tests find the fields by their labels.
    QCOMPARE(f->field(u"编辑框_目标位置"_s)->accessibleName(), u"通道号"_s);
    QCOMPARE(f->field(u"编辑框_实际位置"_s)->accessibleName(), u"发送次数"_s);
    QCOMPARE(f->field(u"编辑框_目标地址"_s)->accessibleName(), u"目标地址"_s);
}

void TestMainWindow::menuItems()
{
    MainWindow &w = f->start();
    // One menu with four entries in a fixed order. No entry has a shortcut, so none of them can
    // take a key from the command letters.
    const QList<QAction *> top = w.menuBar()->actions();
    QCOMPARE(top.size(), 1);
    QCOMPARE(top[0]->text(), u"托盘右键"_s);
    QStringList items;
    for (QAction *a : top[0]->menu()->actions()) {
        items << a->text();
        QVERIFY(a->isEnabled() && a->isVisible() && !a->isCheckable() && a->shortcut().isEmpty());
    }
    QCOMPARE(items, (QStringList{u"退出程序"_s, u"显示窗口"_s, u"窗口最小化"_s, u"退出"_s}));
}

void TestMainWindow::timers()
{
    f->start(false);
    auto *idle = f->window->findChild<QTimer *>(u"时钟1"_s);
    auto *flash = f->window->findChild<QTimer *>(u"时钟_闪烁定时"_s);
    QVERIFY(idle && flash);
    // The idle timer runs from the start even though no byte has arrived, while the flash timer
    // waits for something to flash.
    QVERIFY(idle->isActive());
    QCOMPARE(idle->interval(), 500);
    QVERIFY(!flash->isActive());
}

void TestMainWindow::timerPeriod_data()
{
    QTest::addColumn<int>("before"); // 0: stopped
    QTest::addColumn<int>("write");
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("restarted");
    // The rows cover what a write can do: stop the timer, leave its running interval alone, or
    // begin a new one. The last column tells the second from the third.
    QTest::newRow("zero stops") << 500 << 0 << false << false;
    QTest::newRow("negative stops") << 500 << -1 << false << false;
    QTest::newRow("same period keeps the next tick") << 500 << 500 << true << false;
    QTest::newRow("other period restarts") << 500 << 300 << true << true;
    QTest::newRow("stopped timer starts") << 0 << 500 << true << true;
}

void TestMainWindow::timerPeriod()
{
    QFETCH(int, before);
    QFETCH(int, write);
    QFETCH(bool, active);
    QFETCH(bool, restarted);
    QTimer timer;
    // With 0 the timer is never started, and its remaining time then reads -1.
    if (before > 0)
        timer.start(before);
    // Lets part of the interval pass so that a restart can be seen: a 500 ms timer has about 380
    // ms left after this.
    QTest::qWait(120);
    const int remainingBefore = timer.remainingTime();
    setTimerPeriod(timer, write);
    QCOMPARE(timer.isActive(), active);
    // Had writing the same period restarted the timer, about 500 ms would be left again instead of
    // 380 or less. A periodic write of the same value would then keep putting off the tick.
    if (active && !restarted)
        QVERIFY(timer.remainingTime() <= remainingBefore);
    // A new interval has nearly all of its time left: for a write of 500 the timer must still have
    // more than 440 ms. The 60 ms allow for a coarse timer and a slow machine.
    if (restarted)
        QVERIFY(timer.remainingTime() > write - 60);
}

void TestMainWindow::tabCycle()
{
    MainWindow &w = f->start();
    // The order is neither that of the layout nor that of the rows in controls_data(). Disabled
    // controls don't appear, since Tab passes over them.
    const QStringList cycle = {
        u"按钮_开"_s,     u"按钮_关"_s,         u"按钮_停"_s,         u"按钮_COM加"_s,
        u"按钮_COM减"_s,  u"编辑框_目标地址"_s, u"编辑框_目标位置"_s, u"按钮_全速关"_s,
        u"按钮_全速开"_s, u"编辑框_实际位置"_s, u"按钮1"_s,
    };
    QCOMPARE(QApplication::focusWidget()->objectName(), cycle[0]);
    // Runs one step past the last entry: with eleven stops, i = 11 gives index 0, so the test also
    // sees the cycle close.
    for (int i = 1; i <= cycle.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), cycle[i % cycle.size()]);
    }
    // The forward loop ended on the first entry, so the first step back has to reach the last one,
    // and the loop ends where it began.
    for (int i = cycle.size() - 1; i >= 0; --i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget()->objectName(), cycle[i]);
    }
    Q_UNUSED(w);
}

void TestMainWindow::firstActivationFocus()
{
    f->start();
    QCOMPARE(QApplication::focusWidget(), f->button(u"按钮_开"_s));
}

void TestMainWindow::disabledFocusRequestKeepsFocus()
{
    f->start();
    f->button(u"按钮_停"_s)->setFocus();
    // Qt ignores a focus request for a disabled widget, so the focus must stay where it was and
    // not be cleared.
    f->button(u"按钮_读当前位置"_s)->setFocus();
    QCOMPARE(QApplication::focusWidget(), f->button(u"按钮_停"_s));
}

void TestMainWindow::enterDoesNothing()
{
    MainWindow &w = f->start();
    QSignalSpy exits(&w, &MainWindow::exitRequested);
    QWidget *before = QApplication::focusWidget();
    QTest::keyClick(before, Qt::Key_Return);
    // Sent straight to the field without giving it the focus, so the comparison below can still
    // expect the button that had it before.
    QTest::keyClick(f->field(u"编辑框_目标位置"_s), Qt::Key_Enter);
    QCOMPARE(QApplication::focusWidget(), before);
    QCOMPARE(exits.count(), 0);
}

void TestMainWindow::escapeAsksToClose()
{
    MainWindow &w = f->start();
    QSignalSpy exits(&w, &MainWindow::exitRequested);
    // The field gets the key, but the window has to answer it, with one signal. Only the request
    // is counted here; what happens after it lies with whoever is connected.
    QTest::keyClick(f->field(u"编辑框_目标地址"_s), Qt::Key_Escape);
    QCOMPARE(exits.count(), 1);
}

void TestMainWindow::statusLineFont()
{
    f->start(false);
    const QFont font = f->child<QLabel>(u"标签_端口选择"_s)->font();
    // A size in pixels stays the same at any screen resolution. If the font had been set in
    // points, pixelSize() would return -1.
    QCOMPARE(font.pixelSize(), 12);
    QCOMPARE(font.weight(), QFont::Normal);
    QVERIFY(!font.italic() && !font.underline() && !font.strikeOut());
}

// COM1 reaches a plain file, COM2 a pseudo-terminal: the status line keeps
// its designed text, and its tooltip says why COM1 did not start.
void TestMainWindow::statusToolTipSaysWhy()
{
    // The temporary directory may itself be reached through a link, and the reason names the
    // resolved path, so the expected text is built from the canonical one.
    const QString plainFile = QFileInfo(f->portDir.path()).canonicalFilePath() + u"/notes.txt"_s;
    QFile file(plainFile);
    // Opening for writing creates the file, so com1 points to something that exists but is not a
    // terminal.
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(QFile::link(plainFile, f->portDir.filePath(u"com1"_s)));
    PseudoTerminal pty;
    QVERIFY(pty.isValid());
    f->linkPort(2, pty);
    // All of this comes before start(), since the window reads its port number and opens that port
    // on the way up.
    f->writePortFile("1");

    f->start();
    auto *status = f->child<QLabel>(u"标签_端口选择"_s);
    QCOMPARE(status->text(), u"串口 1 启动失败，请重新选择！"_s);
    const QString reason = plainFile + u" 不是串口设备"_s;
    QCOMPARE(status->toolTip(), reason);
    // The help event is what a resting pointer would cause. Sending it shows that the text really
    // reaches the screen as a tooltip and is not just stored in the property.
    QHelpEvent hover(QEvent::ToolTip, QPoint(8, 8), status->mapToGlobal(QPoint(8, 8)));
    QApplication::sendEvent(status, &hover);
    QTRY_COMPARE(QToolTip::text(), reason);

    // A press without a release is enough: the port steps when the button goes down. The old
    // reason must disappear with the successful start, or the tooltip would contradict the status
    // line.
    QTest::mousePress(f->button(u"按钮_COM加"_s), Qt::LeftButton);
    QCOMPARE(status->text(), u"串口 2 启动成功！"_s);
    QCOMPARE(status->toolTip(), QString());
}

// Pixel for pixel the stored picture (tray_icon_reference.xpm, which any
// image viewer shows), transparency included.
void TestMainWindow::trayIconPixels()
{
    // Both pictures are brought to the same format, because an XPM may load with a colour table.
    // In ARGB32 each pixel value includes its alpha.
    const QImage reference = QImage(tray_icon_reference).convertToFormat(QImage::Format_ARGB32);
    const QImage image = trayIconImage().convertToFormat(QImage::Format_ARGB32);
    // Checked before the loops, which use one size to index both pictures.
    QCOMPARE(image.size(), reference.size());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            QCOMPARE(image.pixel(x, y), reference.pixel(x, y));
}

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
