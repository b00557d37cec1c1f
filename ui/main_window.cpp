#include "ui/main_window.h"

#include "protocol/number_text.h"
#include "serial/line_url.h"
#include "serial/port_naming.h"
#include "serial/serial_link.h"
#include "ui/guarded_field.h"
#include "ui/timer_period.h"
#include "ui/tray_icon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

#include <cstring>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Field adapters: the protocol code reads and writes texts, not widgets.
class FieldText final : public TextStore
{
public:
    explicit FieldText(QLineEdit *field) : m_field(field) {}
    QString text() const override { return m_field->text(); }
    void setText(const QString &text) override { m_field->setText(text); }

private:
    QLineEdit *m_field;
};

void setAllGroups(QPalette &palette, QPalette::ColorRole role, const QColor &colour)
{
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, role, colour);
}

void paintPanel(QWidget *widget)
{
    QPalette p = widget->palette();
    setAllGroups(p, QPalette::Window, QColor(kPanelOrange));
    setAllGroups(p, QPalette::WindowText, Qt::black); // a disabled label looks enabled
    widget->setPalette(p);
    widget->setAutoFillBackground(true);
}

void paintFieldBackground(QWidget *field, const QColor &colour)
{
    // Replies can follow each other closely; a palette change re-polishes
    // and repaints the field, so an unchanged colour is left alone.
    if (field->palette().color(QPalette::Active, QPalette::Base) == colour)
        return;
    QPalette p = field->palette();
    setAllGroups(p, QPalette::Base, colour);
    setAllGroups(p, QPalette::Text, Qt::black);
    field->setPalette(p);
}

// The colour a field takes after a flash: the system's button face.
QColor defaultControlColour()
{
    return QApplication::palette().color(QPalette::Active, QPalette::Button);
}

// Where the frame's top left corner goes to centre the window on a screen.
QPoint centredFramePosition(const QRect &screen)
{
    return screen.topLeft() +
           QPoint((screen.width() - kOuterWidth) / 2, (screen.height() - kOuterHeight) / 2);
}

} // namespace

// Counts the window's handlers on the stack while they let queued events run.
struct MainWindow::HandlerScope
{
    explicit HandlerScope(MainWindow &w) : window(w) { ++window.m_handlerDepth; }
    ~HandlerScope() { --window.m_handlerDepth; }
    MainWindow &window;
};

struct MainWindow::CommandRow
{
    QPushButton *MainWindow::*button;
    CommandCode code;
    const char *keys; // shortcut letters released on one of the ten buttons
};

// The command each button gives, and its shortcut letters. 按钮1 has none.
// clang-format off
const MainWindow::CommandRow MainWindow::kCommands[] = {
    {&MainWindow::按钮_开, CommandCode::Open, "ZC"},
    {&MainWindow::按钮_停, CommandCode::Stop, "VXN"},
    {&MainWindow::按钮_关, CommandCode::Close, "MB"},
    {&MainWindow::按钮_通读地址, CommandCode::ReadAddress, "A"},
    {&MainWindow::按钮_比例控制, CommandCode::Proportional, "S"},
    {&MainWindow::按钮_读当前位置, CommandCode::ReadPosition, "D"},
    {&MainWindow::按钮_全速开, CommandCode::FullSpeedOpen, "F"},
    {&MainWindow::按钮_全速关, CommandCode::FullSpeedClose, "G"},
    {&MainWindow::按钮1, CommandCode::Pair, ""},
};
// clang-format on

MainWindow::MainWindow(ProcessState &state, const QString &portFilePath)
    : QMainWindow(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                               Qt::WindowCloseButtonHint),
      m_state(state), m_portFilePath(portFilePath)
{
    setObjectName(u"MainWindow"_s);
    setWindowTitle(kWindowTitle);
    setWindowIcon(QIcon(QPixmap::fromImage(trayIconImage())));
    paintPanel(this);

    buildControls();
    buildMenu();
    m_tray = new TrayControl(*this, *托盘右键);

    时钟1 = new QTimer(this);
    时钟1->setObjectName(u"时钟1"_s);
    connect(时钟1, &QTimer::timeout, this, &MainWindow::onIdleTick);
    setTimerPeriod(*时钟1, kIdleTickMs);

    时钟_闪烁定时 = new QTimer(this);
    时钟_闪烁定时->setObjectName(u"时钟_闪烁定时"_s);
    connect(时钟_闪烁定时, &QTimer::timeout, this, &MainWindow::onFlashTick);

    串口 = new SerialLink(this);
    串口->setObjectName(u"串口"_s);
    connect(串口, &SerialLink::byteReceived, this, &MainWindow::onStatusByte);
    // A port that went away while open says why where a failed start does.
    connect(串口, &SerialLink::startEnded, this, &MainWindow::onStartEnded);
    connect(串口, &SerialLink::lost, this,
            [this](const LineFailure &failure) { setStatusToolTip(windowText(failure)); });

    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &QWidget::close);

    // Until the window manager tells its frame, the frame is the window.
    setFixedSize(kOuterWidth, kOuterHeight);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(centredFramePosition(screen->geometry()));
}

MainWindow::~MainWindow()
{
    savePort(m_state, m_portFilePath);

    // The controls are destroyed after this body; none of their signals may
    // reach this half-destroyed window (a field losing the focus, say).
    if (QWidget *focused = focusWidget())
        focused->clearFocus();
    for (QObject *child : findChildren<QObject *>())
        child->disconnect(this);
    // A start still under way is waited for when the link goes (at most its
    // limit): the window is gone from the screen meanwhile.
    if (串口->hasStartsUnderWay())
        hide();
}

void MainWindow::buildControls()
{
    auto *client = new QWidget(this);
    client->setObjectName(u"client"_s);
    setCentralWidget(client);

    struct GroupRow
    {
        QGroupBox *MainWindow::*member;
        const char16_t *name;
        QRect place; // in the client area
        const char16_t *title;
    };
    // clang-format off
    const GroupRow groups[] = {
        {&MainWindow::分组框5, u"分组框5", {8, 8, 208, 152}, u""},
        {&MainWindow::分组框1, u"分组框1", {232, 8, 224, 152}, u"地址为十六进制(HEX)"},
        {&MainWindow::分组框3, u"分组框3", {8, 160, 448, 128}, u""},
    };
    // clang-format on
    for (const GroupRow &g : groups) {
        auto *box = new QGroupBox(QString::fromUtf16(g.title), client);
        box->setObjectName(QString::fromUtf16(g.name));
        box->setGeometry(g.place);
        paintPanel(box);
        this->*g.member = box;
    }

    // Places inside a group box are relative to the box.
    struct ButtonRow
    {
        QPushButton *MainWindow::*member;
        const char16_t *name;
        QGroupBox *MainWindow::*group; // nullptr: the client area
        QRect place;
        const char16_t *text;
        bool enabled;
    };
    // clang-format off
    const ButtonRow buttons[] = {
        {&MainWindow::按钮_COM减, u"按钮_COM减", &MainWindow::分组框5, {8, 16, 48, 24}, u"COM-", true},
        {&MainWindow::按钮_COM加, u"按钮_COM加", &MainWindow::分组框5, {152, 16, 48, 24}, u"COM+", true},
        {&MainWindow::按钮_通读地址, u"按钮_通读地址", &MainWindow::分组框5, {8, 80, 192, 24}, u"--", false},
        {&MainWindow::按钮_开, u"按钮_开", &MainWindow::分组框3, {8, 16, 80, 40}, u"开ZC", true},
        {&MainWindow::按钮_停, u"按钮_停", &MainWindow::分组框3, {176, 16, 80, 40}, u"停XVN", true},
        {&MainWindow::按钮_关, u"按钮_关", &MainWindow::分组框3, {352, 16, 80, 40}, u"关BM", true},
        {&MainWindow::按钮_全速开, u"按钮_全速开", &MainWindow::分组框3, {8, 72, 80, 40}, u"调角度开", true},
        {&MainWindow::按钮_比例控制, u"按钮_比例控制", &MainWindow::分组框3, {112, 72, 96, 40}, u"--", false},
        {&MainWindow::按钮_读当前位置, u"按钮_读当前位置", &MainWindow::分组框3, {224, 72, 112, 40}, u"--", false},
        {&MainWindow::按钮_全速关, u"按钮_全速关", &MainWindow::分组框3, {352, 72, 80, 40}, u"调角度关", true},
        {&MainWindow::按钮1, u"按钮1", nullptr, {200, 320, 96, 40}, u"对码", true},
    };
    // clang-format on
    for (const ButtonRow &b : buttons) {
        QWidget *parent = b.group ? static_cast<QWidget *>(this->*b.group) : client;
        auto *button = new QPushButton(QString::fromUtf16(b.text), parent);
        button->setObjectName(QString::fromUtf16(b.name));
        button->setGeometry(b.place);
        button->setEnabled(b.enabled);
        button->setAutoDefault(false);
        button->setDefault(false);
        this->*b.member = button;
    }

    struct LabelRow
    {
        QLabel *MainWindow::*member;
        const char16_t *name;
        QGroupBox *MainWindow::*group;
        QRect place;
        const char16_t *text;
        bool enabled;
        Qt::Alignment align;
    };
    const Qt::Alignment centred = Qt::AlignCenter;
    // clang-format off
    const LabelRow labels[] = {
        {&MainWindow::标签_COM, u"标签_COM", &MainWindow::分组框5, {72, 16, 64, 24}, u"COM1", true, centred},
        {&MainWindow::标签_端口选择, u"标签_端口选择", &MainWindow::分组框5, {8, 40, 192, 24}, u"标签", true, centred},
        {&MainWindow::标签6, u"标签6", &MainWindow::分组框5, {8, 120, 104, 24}, u"通读所取得的地址=", false, Qt::AlignLeft | Qt::AlignVCenter},
        {&MainWindow::标签1, u"标签1", &MainWindow::分组框1, {24, 32, 88, 24}, u"通道号", true, centred},
        {&MainWindow::标签2, u"标签2", &MainWindow::分组框1, {24, 72, 88, 24}, u"发送次数", true, centred},
        {&MainWindow::标签3, u"标签3", &MainWindow::分组框1, {24, 120, 88, 24}, u"目标地址", true, centred},
    };
    // clang-format on
    for (const LabelRow &l : labels) {
        auto *label = new QLabel(QString::fromUtf16(l.text), this->*l.group);
        label->setObjectName(QString::fromUtf16(l.name));
        label->setGeometry(l.place);
        label->setEnabled(l.enabled);
        label->setAlignment(l.align);
        label->setTextFormat(Qt::PlainText);
        paintPanel(label);
        this->*l.member = label;
    }
    // The status line has a font of its own: 12 pixels high, regular.
    QFont statusFont = 标签_端口选择->font();
    statusFont.setPixelSize(12);
    statusFont.setWeight(QFont::Normal);
    statusFont.setItalic(false);
    statusFont.setUnderline(false);
    statusFont.setStrikeOut(false);
    标签_端口选择->setFont(statusFont);

    struct FieldRow
    {
        GuardedField *MainWindow::*member;
        const char16_t *name;
        QGroupBox *MainWindow::*group;
        QRect place;
        const char16_t *text;
        FieldInputMode mode;
        int typingLimit; // 0: none
        QRgb background;
        bool enabled;
        QLabel *MainWindow::*label; // says what the field holds
    };
    // The names are fixed: tests and tools find the fields by them. Two say
    // less than the field holds; the label beside each says what it is.
    // clang-format off
    const FieldRow fields[] = {
        {&MainWindow::编辑框_通读地址, u"编辑框_通读地址", &MainWindow::分组框5, {120, 120, 80, 24}, u"", FieldInputMode::ReadOnly, 0, kReadBackSilver, false, &MainWindow::标签6},
        // "target position": holds the channel number, byte 5 of a command.
        {&MainWindow::编辑框_目标位置, u"编辑框_目标位置", &MainWindow::分组框1, {112, 32, 96, 24}, kStartChannelText, FieldInputMode::ByteNumber, kByteNumberTypingLimit, kFieldWhite, true, &MainWindow::标签1},
        // "actual position": holds the count, byte 6 of a command, and shows a reply's value.
        {&MainWindow::编辑框_实际位置, u"编辑框_实际位置", &MainWindow::分组框1, {112, 72, 96, 24}, kStartCountText, FieldInputMode::ByteNumber, kByteNumberTypingLimit, kFieldWhite, true, &MainWindow::标签2},
        {&MainWindow::编辑框_目标地址, u"编辑框_目标地址", &MainWindow::分组框1, {112, 120, 96, 24}, kStartAddressText, FieldInputMode::AnyText, kAddressTypingLimit, kFieldWhite, true, &MainWindow::标签3},
    };
    // clang-format on
    for (const FieldRow &f : fields) {
        auto *field = new GuardedField(f.mode, f.typingLimit, this->*f.group);
        field->setObjectName(QString::fromUtf16(f.name));
        field->setGeometry(f.place);
        field->setText(QString::fromUtf16(f.text));
        field->setAlignment(Qt::AlignCenter);
        field->setEnabled(f.enabled);
        field->setContextMenuPolicy(Qt::DefaultContextMenu);
        paintFieldBackground(field, QColor(f.background));
        // Opaque: a new text or colour repaints the field alone, not the
        // group box behind its rounded corners (which get the panel colour).
        field->setAutoFillBackground(true);
        QLabel *label = this->*f.label;
        label->setBuddy(field);
        field->setAccessibleName(label->text());
        this->*f.member = field;
    }
    编辑框_目标地址->setCharacterFilter(filterAddressChar);
    connect(编辑框_目标位置, &GuardedField::focusLost, this, [this] {
        // Leaving the channel field: a text that reads as no number, or as 0,
        // becomes "0", so the field never stays empty.
        if (textToNumber(编辑框_目标位置->text()) == 0)
            编辑框_目标位置->setText(u"0"_s);
    });

    for (const CommandRow &row : kCommands) {
        const CommandCode code = row.code;
        connect(this->*row.button, &QPushButton::clicked, this,
                [this, code] { issueCommand(code); });
    }
    // Letters act on the key release of these ten buttons only; the two port
    // buttons step on the press of the left mouse button, not on a click.
    for (QPushButton *b : {按钮_开, 按钮_停, 按钮_关, 按钮_全速开, 按钮_全速关, 按钮_比例控制,
                           按钮_读当前位置, 按钮_通读地址, 按钮_COM减, 按钮_COM加})
        b->installEventFilter(this);

    // clang-format off
    const QList<QWidget *> tabOrder = {
        按钮_开, 按钮_关, 按钮_比例控制, 按钮_停, 按钮_COM加,
        按钮_COM减, 编辑框_目标地址, 编辑框_目标位置, 按钮_读当前位置, 按钮_全速关,
        按钮_全速开, 编辑框_实际位置, 按钮_通读地址, 编辑框_通读地址, 按钮1,
    };
    // clang-format on
    for (int i = 0; i + 1 < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i], tabOrder[i + 1]);
}

void MainWindow::buildMenu()
{
    托盘右键 = menuBar()->addMenu(u"托盘右键"_s);
    托盘右键->setObjectName(u"托盘右键"_s);
    托盘右键->addAction(u"退出程序"_s, this, &MainWindow::exitRequested);
    托盘右键->addAction(u"显示窗口"_s, this, [this] { m_tray->showFromTray(); });
    托盘右键->addAction(u"窗口最小化"_s, this, [this] { m_tray->minimiseToTray(); });
    托盘右键->addAction(u"退出"_s, this, &MainWindow::exitRequested);
}

void MainWindow::onWindowCreated()
{
    m_state.rxBuffer.reset(); // no reply is half in before the port opens
    restorePort(m_state, m_portFilePath, *串口, *this);
    // 按钮_通读地址 is disabled, so the request has no effect: the focus lands
    // on 按钮_开 when the window is first activated.
    按钮_通读地址->setFocus();
    m_tray->addTrayIcon();
}

void MainWindow::issueCommand(CommandCode code)
{
    if (串口->isStarting()) {
        if (m_heldCommands.size() < kMostHeldCommands)
            m_heldCommands.append(code);
        return;
    }
    FieldText address(编辑框_目标地址), channel(编辑框_目标位置), count(编辑框_实际位置);
    sendCommand(m_state.rxBuffer, code, {address, channel, count}, *串口);
}

void MainWindow::onShortcutKey(int key)
{
    if (key < Qt::Key_A || key > Qt::Key_Z)
        return;
    const char letter = char('A' + (key - Qt::Key_A));
    for (const CommandRow &row : kCommands) {
        if (std::strchr(row.keys, letter)) {
            issueCommand(row.code); // all seven bytes are out before the focus moves
            (this->*row.button)->setFocus(Qt::ShortcutFocusReason);
            return;
        }
    }
}

void MainWindow::onStatusByte(quint8 byte)
{
    HandlerScope scope(*this);
    // Wakes a resting idle timer; a running one keeps its rhythm.
    setTimerPeriod(*时钟1, kIdleTickMs);
    receiveStatusByte(m_state, byte, *this);
}

void MainWindow::onIdleTick()
{
    countIdleTick(m_state);
    // With nothing pending the ticks would only wake the machine: the timer
    // rests until the next byte.
    if (!idleTickMatters(m_state))
        setTimerPeriod(*时钟1, 0);
}

void MainWindow::onFlashTick()
{
    HandlerScope scope(*this);
    endFlash(*this);
}

void MainWindow::onStartEnded(bool opened)
{
    const QList<CommandCode> held = std::exchange(m_heldCommands, {});
    if (!opened)
        return;
    HandlerScope scope(*this);
    for (const CommandCode code : held) {
        issueCommand(code);
        if (串口->isStarting() || !串口->isOpen())
            break; // a step or a loss meanwhile: the rest were for this port
    }
}

void MainWindow::stepPort(bool up)
{
    m_heldCommands.clear(); // asked for on the port being left
    if (up)
        stepPortUp(m_state, *串口, *this);
    else
        stepPortDown(m_state, *串口, *this);
}

// StatusDisplay

// A reply rewrites fields that mostly hold the same text already (the same
// motor answers again); an unchanged text is not set again, which spares a
// relayout and a repaint per reply.
static void writeField(QLineEdit *field, const QString &text)
{
    if (field->text() != text)
        field->setText(text);
}

void MainWindow::setValueText(const QString &text)
{
    writeField(编辑框_实际位置, text);
}

void MainWindow::setAddressText(const QString &text)
{
    writeField(编辑框_目标地址, text);
}

QString MainWindow::addressText() const
{
    return 编辑框_目标地址->text();
}

void MainWindow::setReadBackText(const QString &text)
{
    writeField(编辑框_通读地址, text);
}

void MainWindow::setFieldColour(Field field, Colour colour)
{
    GuardedField *target = field == Field::ReadBackAddress ? 编辑框_通读地址
                           : field == Field::Address       ? 编辑框_目标地址
                                                           : 编辑框_实际位置;
    paintFieldBackground(target, colour == Colour::FlashGreen ? QColor(kFlashGreen)
                                                              : defaultControlColour());
}

void MainWindow::setFlashPeriod(int ms)
{
    setTimerPeriod(*时钟_闪烁定时, ms);
}

void MainWindow::processPendingEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// PortCaptions

void MainWindow::setPortCaption(const QString &text)
{
    标签_COM->setText(text);
#ifdef Q_OS_LINUX
    // Which device the number reaches, where the caption shows only the number.
    const QString device =
        deviceForPort(qMax(1, int(m_state.portNumber)), portNamingFromEnvironment());
    标签_COM->setToolTip(device.isEmpty() ? windowText(LineFailure::of(LineFailure::Kind::NoDevice))
                                        : withoutPassword(device));
#endif
}

void MainWindow::setStatusCaption(const QString &text)
{
    标签_端口选择->setText(text);
}

// The other addition: why the port did not start, where the operator looks
// after " 启动失败，请重新选择！".
void MainWindow::setStatusToolTip(const QString &text)
{
    标签_端口选择->setToolTip(text);
}

// Events

bool MainWindow::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::WindowActivate:
        if (!m_activatedOnce) {
            m_activatedOnce = true;
            // Nothing is remembered yet: the focus goes to the first control
            // of the tab order that can take it.
            按钮_开->setFocus(Qt::ActiveWindowFocusReason);
            m_tray->onFirstActivation();
        }
        break;
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Expose:
    case QEvent::UpdateRequest:
        fitFrame();
        break;
    default:
        break;
    }
    return QMainWindow::event(event);
}

void MainWindow::fitFrame()
{
    // The window's 622 x 432 includes the frame and title bar, which only the
    // window manager knows, and only once the window is up.
    if (!isVisible() || isMinimized())
        return;
    const QSize decorations = frameGeometry().size() - geometry().size();
    if (decorations == QSize(0, 0))
        return;
    const QSize inner(kOuterWidth - decorations.width(), kOuterHeight - decorations.height());
    if (inner == size())
        return;
    setFixedSize(inner);
    if (!m_frameFitted) {
        // The window was centred before its frame was known; centre the
        // finished frame once, before the operator can have moved it.
        m_frameFitted = true;
        if (const QScreen *s = screen())
            move(centredFramePosition(s->geometry()));
    }
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyRelease) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (!key->isAutoRepeat())
            onShortcutKey(key->key());
    } else if (event->type() == QEvent::MouseButtonPress &&
               static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        if (watched == 按钮_COM减)
            stepPort(false);
        else if (watched == 按钮_COM加)
            stepPort(true);
    }
    return false; // the button still handles the event as usual
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Never refused: the exit road runs from the event loop, where no handler
    // of this window is on the stack when the window is destroyed.
    event->accept();
    emit exitRequested();
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        m_tray->onSizeChanged();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    m_tray->onSizeChanged();
}
