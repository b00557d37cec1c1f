// MainWindow: the tool's one window, built in code from tables of its
// controls, each at a fixed place with a fixed name.
//
// Every control's name is both its objectName and its member. The window
// owns its controls, both timers, the menu, the tray control (ui/tray_control.h:
// the tray icon and the display state) and the serial unit 串口. Handlers run on the GUI thread;
// the ones that let queued events run inside themselves (a valid reply, the flash tick) are
// counted, so that the exit road never destroys the window under them.
#pragma once

#include "protocol/command_frame.h"
#include "ui/logic/process_state.h"
#include "ui/logic/status_receiver.h"
#include "ui/logic/port_selection.h"
#include "ui/tray_control.h"

#include <QMainWindow>
#include <QRgb>

class GuardedField;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class SerialLink;

constexpr int kOuterWidth = 622; // frame, title bar and menu bar included
constexpr int kOuterHeight = 432;
constexpr int kIdleTickMs = 500;
constexpr QRgb kPanelOrange = qRgb(255, 128, 0);
constexpr QRgb kFlashGreen = qRgb(0, 255, 0);
constexpr QRgb kFieldWhite = qRgb(255, 255, 255);
constexpr QRgb kReadBackSilver = qRgb(192, 192, 192);

inline const QString kWindowTitle =
    QStringLiteral("2016-12-30-KVT-卓澜达-MX2301-485控制程序-7字节程序-9600-枫川码");

class MainWindow : public QMainWindow, private StatusDisplay, private PortCaptions
{
    Q_OBJECT

public:
    MainWindow(ProcessState &state, const QString &portFilePath);
    ~MainWindow() override; // saves the port number before anything is torn down

    // Start-up, after construction and before the first show.
    void onWindowCreated();

    void issueCommand(CommandCode code);
    void onShortcutKey(int key);
    void onStatusByte(quint8 byte);
    void onIdleTick();
    void onFlashTick();

    // True while one of the window's handlers is on the stack.
    bool inHandler() const { return m_handlerDepth > 0; }
    SerialLink &serialLink() const { return *串口; }
    TrayControl &tray() const { return *m_tray; }
    QMenu *trayMenu() const { return 托盘右键; }

signals:
    // The close box, Esc, log-off and the two exit items all ask for this.
    void exitRequested();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct HandlerScope;
    struct CommandRow;
    static const CommandRow kCommands[];

    // StatusDisplay
    void setValueText(const QString &text) override;
    void setAddressText(const QString &text) override;
    QString addressText() const override;
    void setReadBackText(const QString &text) override;
    void setFieldColour(Field field, Colour colour) override;
    void setFlashPeriod(int ms) override;
    void processPendingEvents() override;
    // PortCaptions
    void setPortCaption(const QString &text) override;
    void setStatusCaption(const QString &text) override;
    void setStatusToolTip(const QString &text) override;

    void buildControls();
    void buildMenu();
    void fitFrame();
    void stepPort(bool up);
    void onStartEnded(bool opened);

    ProcessState &m_state;
    QString m_portFilePath;
    int m_handlerDepth = 0;
    bool m_activatedOnce = false;
    bool m_frameFitted = false;
    // Commands asked for while the port was still starting, in order: they go
    // out once it has opened, and nowhere when it fails or the port is
    // stepped. As many as an operator presses in a start's few seconds.
    static constexpr int kMostHeldCommands = 16;
    QList<CommandCode> m_heldCommands;

    QGroupBox *分组框5 = nullptr;
    QPushButton *按钮_COM减 = nullptr;
    QLabel *标签_COM = nullptr;
    QPushButton *按钮_COM加 = nullptr;
    QLabel *标签_端口选择 = nullptr;
    QPushButton *按钮_通读地址 = nullptr;
    QLabel *标签6 = nullptr;
    GuardedField *编辑框_通读地址 = nullptr;
    QGroupBox *分组框1 = nullptr;
    QLabel *标签1 = nullptr;
    GuardedField *编辑框_目标位置 = nullptr;
    QLabel *标签2 = nullptr;
    GuardedField *编辑框_实际位置 = nullptr;
    QLabel *标签3 = nullptr;
    GuardedField *编辑框_目标地址 = nullptr;
    QGroupBox *分组框3 = nullptr;
    QPushButton *按钮_开 = nullptr;
    QPushButton *按钮_停 = nullptr;
    QPushButton *按钮_关 = nullptr;
    QPushButton *按钮_全速开 = nullptr;
    QPushButton *按钮_比例控制 = nullptr;
    QPushButton *按钮_读当前位置 = nullptr;
    QPushButton *按钮_全速关 = nullptr;
    QPushButton *按钮1 = nullptr;
    QMenu *托盘右键 = nullptr;
    QTimer *时钟1 = nullptr;
    QTimer *时钟_闪烁定时 = nullptr;
    SerialLink *串口 = nullptr;
    TrayControl *m_tray = nullptr;
};
