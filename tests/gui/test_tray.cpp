// The window's two states, Shown and InTray, and what moves it between them.
#include "window_fixture.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace {

// A window that is minimised but still visible, with its task-bar entry, also counts as InTray, so
// a test that cares about the difference has to check isVisible() itself.
enum class Where { Shown, InTray };

Where where(const MainWindow &w)
{
    return w.isVisible() && !w.isMinimized() ? Where::Shown : Where::InTray;
}

} // namespace

// The macro specialises a Qt template and so has to stand at global scope, after the anonymous
// namespace has closed.
Q_DECLARE_METATYPE(Where)

class TestTray : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void stateTable_data();
    void stateTable();
    void rightClickOpensMenu_data();
    void rightClickOpensMenu();
    void menuSitsAtPointer();
    void noNotificationAreaKeepsTaskBarEntry_data();
    void noNotificationAreaKeepsTaskBarEntry();
    void iconAndToolTip();

private:
    void goTo(Where start);
    // Qt Test runs init() and cleanup() around every data row, so each row gets a window of its
    // own and inherits no state.
    std::unique_ptr<WindowFixture> f;
};

void TestTray::init()
{
    f = std::make_unique<WindowFixture>();
    f->start();
    // Fixes the answer to "is there a tray?" whatever the platform reports; the InTray rows depend
    // on it.
    f->window->tray().setTrayAvailableProbe([] { return true; });
}

void TestTray::cleanup()
{
    // The fixture's members go in reverse order: the window first, then the ProcessState it was
    // built on.
    f.reset();
}

// A fresh fixture is already Shown, so only InTray needs a step; the comparison then proves the
// start state before the event under test.
void TestTray::goTo(Where start)
{
    if (start == Where::InTray)
        f->window->setWindowState(Qt::WindowMinimized); // as the minimise box does
    QCOMPARE(where(*f->window), start);
}

void TestTray::stateTable_data()
{
    QTest::addColumn<Where>("start");
    QTest::addColumn<QString>("event");
    QTest::addColumn<Where>("end");
    const Where shown = Where::Shown, tray = Where::InTray;
    QTest::newRow("minimise box, shown") << shown << u"minimise"_s << tray;
    QTest::newRow("left click, shown") << shown << u"left"_s << tray;
    QTest::newRow("left click, in tray") << tray << u"left"_s << shown;
    // A double click arrives as two signals and has to end where it began: Trigger takes Shown to
    // InTray, then DoubleClick takes it back to Shown. The next row is the mirror image.
    QTest::newRow("double click, shown") << shown << u"double"_s << shown;
    QTest::newRow("double click, in tray") << tray << u"double"_s << tray;
    QTest::newRow("显示窗口, shown") << shown << u"显示窗口"_s << shown;
    QTest::newRow("显示窗口, in tray") << tray << u"显示窗口"_s << shown;
    QTest::newRow("窗口最小化, shown") << shown << u"窗口最小化"_s << tray;
    QTest::newRow("窗口最小化, in tray") << tray << u"窗口最小化"_s << tray;
    QTest::newRow("middle click, shown") << shown << u"middle"_s << shown;
    QTest::newRow("middle click, in tray") << tray << u"middle"_s << tray;
}

void TestTray::stateTable()
{
    QFETCH(Where, start);
    QFETCH(QString, event);
    QFETCH(Where, end);
    MainWindow &w = *f->window;
    goTo(start);

    QSystemTrayIcon *icon = w.tray().trayIcon();
    auto action = [&](const QString &text) {
        for (QAction *a : w.trayMenu()->actions())
            if (a->text() == text)
                return a;
        // The cast gives both returns the type QAction *, which the lambda's deduced return type
        // requires.
        return static_cast<QAction *>(nullptr);
    };
    // An event not named in this chain is taken as the exact text of a tray menu item, so those
    // rows must match the menu character for character.
    if (event == u"minimise")
        w.setWindowState(Qt::WindowMinimized);
    else if (event == u"left")
        emit icon->activated(QSystemTrayIcon::Trigger);
    else if (event == u"double") // as an X11 tray host reports a double click
        emit icon->activated(QSystemTrayIcon::Trigger),
            emit icon->activated(QSystemTrayIcon::DoubleClick);
    else if (event == u"middle")
        emit icon->activated(QSystemTrayIcon::MiddleClick);
    else
        action(event)->trigger();

    QCOMPARE(where(w), end);
    if (end == Where::InTray) {
        // Stricter than where(), which would also accept a minimised window that is still visible.
        QVERIFY(!w.isVisible()); // no task-bar entry either
        QCOMPARE(w.tray().displayState(), DisplayState::Minimised);
    } else {
        QCOMPARE(w.tray().displayState(), DisplayState::Normal);
    }
}

void TestTray::rightClickOpensMenu_data()
{
    QTest::addColumn<Where>("start");
    QTest::newRow("shown") << Where::Shown;
    QTest::newRow("in tray") << Where::InTray;
}

void TestTray::rightClickOpensMenu()
{
    QFETCH(Where, start);
    goTo(start);
    QMenu *menu = f->window->trayMenu();
    emit f->window->tray().trayIcon()->activated(QSystemTrayIcon::Context);
    QTRY_VERIFY(menu->isVisible());
    // Opening the menu must not itself show or hide the window.
    QCOMPARE(where(*f->window), start);
    menu->close();
}

void TestTray::menuSitsAtPointer()
{
    QMenu *menu = f->window->trayMenu();
    const QRect screen = f->window->screen()->geometry();
    const QPoint pointer = screen.center();
    QCursor::setPos(pointer);
    if (QCursor::pos() != pointer)
        QSKIP("this platform does not move the pointer");
    f->window->tray().popupMenuAtPointer(menu);
    QTRY_VERIFY(menu->isVisible());
    // The menu opens up and to the left: with the pointer at (400, 300) its top right pixel is
    // (395, 295), and a menu 100 wide covers x 296 to 395.
    QCOMPARE(menu->geometry().topRight(), pointer - QPoint(5, 5));
    menu->close();
}

void TestTray::noNotificationAreaKeepsTaskBarEntry_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("minimise box") << u"box"_s;
    QTest::newRow("窗口最小化") << u"item"_s;
    QTest::newRow("tray left click") << u"left"_s;
}

void TestTray::noNotificationAreaKeepsTaskBarEntry()
{
    QFETCH(QString, how);
    MainWindow &w = *f->window;
    // Replaces the probe that init() set, before any of the three ways to minimise is tried.
    w.tray().setTrayAvailableProbe([] { return false; });
    if (how == u"box")
        w.setWindowState(Qt::WindowMinimized);
    else if (how == u"item")
        w.tray().minimiseToTray();
    else
        w.tray().onTrayEvent(TrayEventKind::LeftButtonUp);
    // Both flags are checked directly because where() reports InTray for this state too.
    QVERIFY(w.isVisible());
    QVERIFY(w.isMinimized());
}

void TestTray::iconAndToolTip()
{
    QSystemTrayIcon *icon = f->window->tray().trayIcon();
    QVERIFY(icon);
    QCOMPARE(icon->toolTip(), u"电机增量控制程序"_s);
    QVERIFY(!icon->icon().isNull());
    f->window->tray().removeTrayIcon();
    // The icon is read after its removal, so the test relies on removeTrayIcon() hiding the object
    // without deleting it at once.
    QVERIFY(!icon->isVisible());
}

QTEST_MAIN(TestTray)
#include "test_tray.moc"
