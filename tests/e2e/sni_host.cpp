// sni_host: the StatusNotifierItem side of a desktop's panel (KDE Plasma and
// others show tray icons this way), for the end-to-end tests: it owns
// org.kde.StatusNotifierWatcher on the session bus that
// DBUS_SESSION_BUS_ADDRESS names, is itself the one host, reads every item
// that registers, and calls an item's methods as a panel does on a click.
//
// One line on stdout for each thing it sees:
//   ready                              the watcher and host names are owned
//   registered SERVICE PATH            an item registered with the watcher
//   tooltip TITLE                      the item's tooltip title
//   icon WIDTHxHEIGHT HEX              one of its icon images: ARGB32, byte by byte
//   unregistered SERVICE               the item's bus name went away
//   called METHOD ok|error NAME        the item answered a call
// One command a line on stdin, for the item that registered last:
//   activate X Y | context X Y | secondary X Y
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QSocketNotifier>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");

void say(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// a(iiay): the icon images of an item, one line each.
void sayImages(const QString &what, const QDBusArgument &images)
{
    images.beginArray();
    while (!images.atEnd()) {
        int width = 0, height = 0;
        QByteArray argb;
        images.beginStructure();
        images >> width >> height >> argb;
        images.endStructure();
        say(QStringLiteral("%1 %2x%3 %4")
                .arg(what)
                .arg(width)
                .arg(height)
                .arg(QString::fromLatin1(argb.toHex())));
    }
    images.endArray();
}

} // namespace

class Watcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    explicit Watcher(QDBusConnection bus) : m_bus(bus)
    {
        m_names.setConnection(bus);
        m_names.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
        connect(&m_names, &QDBusServiceWatcher::serviceUnregistered, this, &Watcher::onNameGone);
    }

    QStringList registeredItems() const { return m_items; }
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    void call(const QString &method, int x, int y)
    {
        if (m_lastService.isEmpty()) {
            say(QStringLiteral("called %1 error no-item").arg(method));
            return;
        }
        QDBusMessage message =
            QDBusMessage::createMethodCall(m_lastService, m_lastPath, kItemInterface, method);
        message << x << y;
        auto *pending = new QDBusPendingCallWatcher(m_bus.asyncCall(message), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this,
                [method](QDBusPendingCallWatcher *w) {
                    w->deleteLater();
                    say(w->isError()
                            ? QStringLiteral("called %1 error %2").arg(method, w->error().name())
                            : QStringLiteral("called %1 ok").arg(method));
                });
    }

public slots:
    void RegisterStatusNotifierItem(const QString &service, const QDBusMessage &message)
    {
        // An item names itself by its bus name, or by its object path on the
        // connection that calls.
        const bool isPath = service.startsWith(QLatin1Char('/'));
        const QString name = isPath ? message.service() : service;
        const QString path = isPath ? service : kItemPath;
        m_lastService = name;
        m_lastPath = path;
        m_items << name + path;
        m_names.addWatchedService(name);
        say(QStringLiteral("registered %1 %2").arg(name, path));
        emit StatusNotifierItemRegistered(name + path);
        readItem(name, path);
    }

    void RegisterStatusNotifierHost(const QString &) {}

signals:
    void StatusNotifierItemRegistered(const QString &item);
    void StatusNotifierItemUnregistered(const QString &item);
    void StatusNotifierHostRegistered();

private:
    void readItem(const QString &name, const QString &path)
    {
        QDBusMessage getAll = QDBusMessage::createMethodCall(
            name, path, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("GetAll"));
        getAll << kItemInterface;
        auto *pending = new QDBusPendingCallWatcher(m_bus.asyncCall(getAll), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher *w) {
            w->deleteLater();
            const QDBusPendingReply<QVariantMap> reply = *w;
            if (reply.isError()) {
                say(QStringLiteral("properties error %1").arg(reply.error().name()));
                return;
            }
            const QVariantMap properties = reply.value();
            // (s a(iiay) s s): icon name, icon images, title, text
            const auto toolTip = properties.value(QStringLiteral("ToolTip")).value<QDBusArgument>();
            QString iconName, title, text;
            toolTip.beginStructure();
            toolTip >> iconName;
            sayImages(QStringLiteral("tooltip-icon"), toolTip);
            toolTip >> title >> text;
            toolTip.endStructure();
            say(QStringLiteral("tooltip ") + title);
            sayImages(QStringLiteral("icon"),
                      properties.value(QStringLiteral("IconPixmap")).value<QDBusArgument>());
        });
    }

    void onNameGone(const QString &name)
    {
        for (auto it = m_items.begin(); it != m_items.end();) {
            if (it->startsWith(name + QLatin1Char('/'))) {
                emit StatusNotifierItemUnregistered(*it);
                it = m_items.erase(it);
            } else {
                ++it;
            }
        }
        m_names.removeWatchedService(name);
        say(QStringLiteral("unregistered ") + name);
    }

    QDBusConnection m_bus;
    QDBusServiceWatcher m_names;
    QStringList m_items;
    QString m_lastService, m_lastPath;
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no session bus: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    Watcher watcher(bus);
    if (!bus.registerObject(kWatcherPath, &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(kWatcherService) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierHost-%1")
                                 .arg(QCoreApplication::applicationPid()))) {
        std::fprintf(stderr, "cannot own the watcher's names: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(chunk, int(n));
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QStringList words = QString::fromUtf8(pending.left(end)).split(QLatin1Char(' '));
            pending.remove(0, end + 1);
            static const QHash<QString, QString> methods = {
                {QStringLiteral("activate"), QStringLiteral("Activate")},
                {QStringLiteral("context"), QStringLiteral("ContextMenu")},
                {QStringLiteral("secondary"), QStringLiteral("SecondaryActivate")}};
            if (words.size() == 3 && methods.contains(words[0]))
                watcher.call(methods.value(words[0]), words[1].toInt(), words[2].toInt());
            else
                std::fprintf(stderr, "unknown command: %s\n", qPrintable(words.join(u' ')));
        }
    });

    emit watcher.StatusNotifierHostRegistered();
    say(QStringLiteral("ready"));
    return QCoreApplication::exec();
}

#include "sni_host.moc"
