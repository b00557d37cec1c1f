#include "ui/tray_control.h"

#include "ui/tray_icon.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#ifndef Q_OS_WIN
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#endif
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QWindow>

using namespace Qt::StringLiterals;

TrayControl::TrayControl(QWidget &window, QMenu &menu)
    : QObject(&window), m_window(window), m_menu(menu),
      m_trayAvailable(&QSystemTrayIcon::isSystemTrayAvailable),
      m_onWayland(QGuiApplication::platformName().startsWith(u"wayland"_s))
{
    setObjectName(u"trayControl"_s);
    if (m_onWayland)
        m_window.installEventFilter(this);
}

TrayControl::~TrayControl()
{
    delete m_windowMenu;
}

bool TrayControl::eventFilter(QObject *watched, QEvent *event)
{
    // The native window exists by the first show: from then on its state
    // requests are watched (see onWindowStateRequested).
    if (watched == &m_window && event->type() == QEvent::Show && !m_watchingWindowState) {
        if (QWindow *handle = m_window.windowHandle()) {
            m_watchingWindowState = true;
            connect(handle, &QWindow::windowStateChanged, this,
                    &TrayControl::onWindowStateRequested);
        }
    }
    return QObject::eventFilter(watched, event);
}

void TrayControl::onWindowStateRequested(Qt::WindowState state)
{
    // A Wayland compositor never tells a client that it was minimised, and
    // most ignore the request (sway has no minimised state at all): Qt's own
    // title bar (drawn where the compositor draws none, as on GNOME) only
    // asks, and the window would stay on the screen. So the minimise box
    // hides the window into the tray at once, as minimising does elsewhere.
    if (state == Qt::WindowMinimized && m_window.isVisible() && m_trayAvailable())
        minimiseToTray();
}

void TrayControl::addTrayIcon()
{
    if (m_trayIcon)
        return;
    m_trayIcon = new QSystemTrayIcon(QIcon(QPixmap::fromImage(trayIconImage())), this);
    m_trayIcon->setObjectName(u"trayIcon"_s);
    m_trayIcon->setToolTip(kTrayToolTip);
    // How Qt reports tray mouse actions:
    //   X11 tray hosts (XEmbed, e.g. trayer): Trigger on the left button's
    //     press, Context on the right button's press, and the second click of a
    //     double click as DoubleClick alone, without a Trigger of its own.
    //   StatusNotifierItem hosts (D-Bus, e.g. KDE Plasma): Trigger for the
    //     host's Activate (its left click), Context for ContextMenu (its right
    //     click), MiddleClick for SecondaryActivate; the host says nothing of
    //     double clicks. Neither carries the pointer: the menu opens at
    //     QCursor::pos(), where the click was.
    // A double click comes as Trigger, then DoubleClick for the second click:
    // two left clicks, so the window toggles twice and is back where it was.
    // MiddleClick does nothing.
    connect(m_trayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                switch (reason) {
                case QSystemTrayIcon::Trigger:
                    onTrayEvent(TrayEventKind::LeftButtonUp);
                    break;
                case QSystemTrayIcon::DoubleClick:
                    onTrayEvent(TrayEventKind::LeftButtonUp);
                    break;
                case QSystemTrayIcon::Context:
                    onTrayEvent(TrayEventKind::RightButtonUp);
                    break;
                default:
                    break;
                }
            });
    m_trayIcon->show();
    watchTrayHosts();
}

void TrayControl::watchTrayHosts()
{
    // Qt moves the icon into a notification area that comes later by itself;
    // one that goes takes the way back to a hidden window with it. A
    // StatusNotifierItem panel going is seen on the session bus, where its
    // watcher leaves. (Qt tells of an XEmbed area going only through its
    // private platform interface.) Windows has no such bus; its notification
    // area comes back with the shell, and Qt puts the icon in again.
#ifndef Q_OS_WIN
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        auto *watcher = new QDBusServiceWatcher(u"org.kde.StatusNotifierWatcher"_s, bus,
                                                QDBusServiceWatcher::WatchForUnregistration, this);
        connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this,
                &TrayControl::onTrayHostChanged);
    }
#endif
}

void TrayControl::onTrayHostChanged()
{
    // A window hidden in a notification area that has gone has no way back:
    // it comes back minimised, with its task-bar entry.
    if (!m_hiddenInTray || m_trayAvailable())
        return;
    m_hiddenInTray = false;
    m_window.setWindowState(m_window.windowState() | Qt::WindowMinimized);
    m_window.setVisible(true);
}

void TrayControl::hideInTray()
{
    m_hiddenInTray = true;
    m_window.hide();
}

void TrayControl::removeTrayIcon()
{
    if (m_trayIcon)
        m_trayIcon->hide();
}

void TrayControl::onTrayEvent(TrayEventKind kind)
{
    switch (kind) {
    case TrayEventKind::RightButtonUp:
        popupMenuAtPointer(&m_menu);
        break;
    case TrayEventKind::LeftButtonUp:
        if (displayState() != DisplayState::Normal)
            showFromTray();
        else
            setDisplayState(DisplayState::Minimised);
        break;
    }
}

void TrayControl::popupMenuAtPointer(QMenu *menu)
{
    if (m_onWayland) {
        popupMenuOnWayland(menu);
        return;
    }
    // The menu's top right corner goes 5 px left of and 5 px above the
    // pointer; QMenu moves it back onto the screen where needed. Its pointer
    // grab closes it on a click elsewhere, so on X11 the window need not be
    // brought to the front first (which would un-hide nothing anyway).
    const QPoint pointer = QCursor::pos();
    const QSize size = menu->sizeHint();
    menu->popup(QPoint(pointer.x() - 5 - (size.width() - 1), pointer.y() - 5));
}

void TrayControl::popupMenuOnWayland(QMenu *menu)
{
    // A Wayland client knows neither where the pointer is outside its own
    // windows nor where its windows are, and a popup menu must hang on one of
    // its windows that is on the screen and was just clicked. Left to itself,
    // Qt hangs the menu on whichever window has the keyboard focus at that
    // moment, and makes it a window of its own when none has: which one
    // depends on timing. So from the tray the menu is always a small window
    // of its own, titled as the menu, with the same items, placed by the
    // compositor (a fixed size keeps tiling compositors from stretching it
    // over the screen); the window stays as it was. It closes on a choice,
    // on Esc, or when the focus leaves it. It belongs to no widget
    // (a window of the main window's would stop the main window's repaints
    // after it has been shown once) and goes with this object.
    if (!m_windowMenu) {
        m_windowMenu = new QMenu(menu->title());
        m_windowMenu->setObjectName(u"trayWindowMenu"_s);
        m_windowMenu->setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint);
        m_windowMenu->setWindowTitle(menu->title());
        // Its items run the menu's own once it is off the screen, from the
        // event loop: a choice that ends the program destroys this object.
        for (QAction *item : menu->actions()) {
            connect(m_windowMenu->addAction(item->text()), &QAction::triggered, item, [this, item] {
                m_windowMenu->hide();
                QTimer::singleShot(0, item, &QAction::trigger);
            });
        }
        // Closed once the focus, after it came to the menu, goes elsewhere.
        connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *focused) {
            if (!m_windowMenu->isVisible())
                return;
            if (focused == m_windowMenu->windowHandle())
                m_windowMenuFocused = true;
            else if (m_windowMenuFocused)
                m_windowMenu->hide();
        });
    }
    m_windowMenu->hide();
    m_windowMenuFocused = false;
    m_windowMenu->setFixedSize(m_windowMenu->sizeHint());
    m_windowMenu->show();
    m_windowMenu->raise();
    m_windowMenu->activateWindow();
}

void TrayControl::showFromTray()
{
    // Hidden by the minimise box, the window is still flagged minimised;
    // shown like that it would be mapped iconic first, and the window
    // manager's late word on that state could hide it again after the
    // restore. Mapped as a normal window, it simply appears.
    if (!m_window.isVisible() && m_window.isMinimized())
        m_window.setWindowState(m_window.windowState() & ~Qt::WindowMinimized);
    m_hiddenInTray = false;
    m_window.setVisible(true);
    setDisplayState(DisplayState::Normal);
}

void TrayControl::minimiseToTray()
{
    setDisplayState(DisplayState::Minimised);
    // Without a notification area the window stays minimised on the task
    // bar: hidden, it would have no way back.
    if (m_trayAvailable())
        hideInTray();
}

void TrayControl::onSizeChanged()
{
    // Without a notification area a hidden window would be lost for good:
    // then a minimised window keeps its task-bar entry instead.
    if (m_window.isVisible() && displayState() == DisplayState::Minimised && m_trayAvailable())
        hideInTray();
}

void TrayControl::onFirstActivation()
{
    setDisplayState(DisplayState::Normal);
}

DisplayState TrayControl::displayState() const
{
    if (m_window.isMinimized() || !m_window.isVisible())
        return DisplayState::Minimised;
    return DisplayState::Normal;
}

void TrayControl::setDisplayState(DisplayState state)
{
    // A hidden window is in the tray: writing its state changes nothing on
    // the screen. (Qt would map the window, or ask the window manager to
    // iconify it, behind the hidden widget's back.)
    if (!m_window.isVisible())
        return;
    switch (state) {
    case DisplayState::Normal:
        m_window.showNormal();
        m_window.raise();
        m_window.activateWindow();
        break;
    case DisplayState::Minimised:
        if (m_trayAvailable()) {
            // Bound for the tray: hidden without asking the window manager
            // to iconify first. A hidden window reads as minimised all the
            // same. An iconify request for a window that is unmapped a moment
            // later races with the unmap, and the iconic start state it
            // leaves behind can iconify (and so re-hide) the window when it
            // is next shown from the tray.
            hideInTray();
            return;
        }
        m_window.setWindowState((m_window.windowState() & ~Qt::WindowActive) | Qt::WindowMinimized);
        break;
    }
}
