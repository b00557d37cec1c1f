// The window's tray icon and its display state: hiding into the notification
// area and coming back, the tray menu at the pointer, and where the desktop
// has no notification area, a minimised window that stays on the task bar.
#pragma once

#include <QObject>
#include <QString>
#include <Qt>
#include <functional>

class QMenu;
class QSystemTrayIcon;
class QWidget;

// A fixed-size window is never maximised, and it is centred once, at start-up
// (MainWindow): it is shown or minimised, and hidden in the tray counts as
// minimised. A double click on the tray icon arrives as two left clicks.
enum class DisplayState { Normal = 0, Minimised = 2 };
enum class TrayEventKind { LeftButtonUp = 1, RightButtonUp = 3 };

inline const QString kTrayToolTip = QStringLiteral("电机增量控制程序");

class TrayControl : public QObject
{
    Q_OBJECT

public:
    // window: the top-level window it hides and shows, and its parent;
    // menu: the tray menu "托盘右键".
    TrayControl(QWidget &window, QMenu &menu);
    ~TrayControl() override;

    void addTrayIcon();
    void removeTrayIcon();
    void onTrayEvent(TrayEventKind kind);
    void popupMenuAtPointer(QMenu *menu);
    void showFromTray();
    void minimiseToTray();
    void onSizeChanged();
    void onFirstActivation();

    DisplayState displayState() const;
    void setDisplayState(DisplayState state);

    QSystemTrayIcon *trayIcon() const { return m_trayIcon; }
    // Whether the desktop has a notification area to hide into: Qt's answer
    // unless another probe is set.
    void setTrayAvailableProbe(std::function<bool()> probe) { m_trayAvailable = std::move(probe); }

private:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // A notification area went.
    void onTrayHostChanged();
    // Wayland: the window's own minimise request, which no compositor answers.
    void onWindowStateRequested(Qt::WindowState state);
    void hideInTray();
    void popupMenuOnWayland(QMenu *menu);
    void watchTrayHosts();

    QWidget &m_window;
    QMenu &m_menu;
    QSystemTrayIcon *m_trayIcon = nullptr;
    QMenu *m_windowMenu = nullptr; // Wayland: the tray menu as a window of its own
    bool m_windowMenuFocused = false;
    std::function<bool()> m_trayAvailable;
    bool m_hiddenInTray = false;
    bool m_onWayland = false;
    bool m_watchingWindowState = false;
};
