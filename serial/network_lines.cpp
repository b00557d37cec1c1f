#include "serial/network_lines.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

namespace {

// Where the module is looked for, in order: beside the program (the portable
// folder, the Windows zip, the build tree's programs), then where the package
// installs it, then (a build run where it was built) beside the build's
// programs.
QStringList networkLinesFolders()
{
    QStringList folders;
    if (QCoreApplication::instance())
        folders << QCoreApplication::applicationDirPath();
    folders << QStringLiteral(MOTOR485_NETWORK_LINES_DIR);
#ifdef MOTOR485_BUILD_PROGRAM_DIR
    folders << QStringLiteral(MOTOR485_BUILD_PROGRAM_DIR);
#endif
    folders.removeDuplicates();
    return folders;
}

using Maker = SerialLine *(*)();
using VersionOf = const char *(*)();

// Loaded once per process and never unloaded: its lines may outlive any
// owner of the library. A QLibrary object that goes leaves its library loaded.
struct Module
{
    Maker make = nullptr;
    Maker makeMqtt = nullptr; // none where the module was built without libmosquitto
    LineFailure failure;
};

Module load()
{
    Module module;
    QString tried;
    for (const QString &folder : networkLinesFolders()) {
        QLibrary library(QDir(folder).filePath(kNetworkLinesModule));
        library.setLoadHints(QLibrary::PreventUnloadHint);
        if (!library.load()) {
            if (tried.isEmpty() || QFileInfo::exists(library.fileName()))
                tried = library.errorString();
            continue;
        }
        const auto version =
            reinterpret_cast<VersionOf>(library.resolve("motor485NetworkLinesVersion"));
        const auto make = reinterpret_cast<Maker>(library.resolve("motor485NewNetworkLine"));
        // A module of another build would not agree with this program on the
        // line's layout: it is refused, never called.
        if (!version || !make || QLatin1String(version()) != QLatin1String(MOTOR485_VERSION)) {
            tried = QStringLiteral("%1 is of another version than this program (%2)")
                        .arg(library.fileName(), QLatin1String(MOTOR485_VERSION));
            continue;
        }
        module.make = make;
        module.makeMqtt = reinterpret_cast<Maker>(library.resolve("motor485NewMqttLine"));
        return module;
    }
    module.failure = LineFailure::of(LineFailure::Kind::NoNetworkLines, kNetworkLinesModule, tried);
    return module;
}

const Module &module()
{
    static const Module loaded = load();
    return loaded;
}

} // namespace

SerialLine *newNetworkLine(LineFailure &failure)
{
    if (!module().make) {
        failure = module().failure;
        return nullptr;
    }
    return module().make();
}

SerialLine *newMqttLine(LineFailure &failure)
{
    if (!module().make) {
        failure = module().failure;
        return nullptr;
    }
    if (!module().makeMqtt) {
        // The module is there; this platform's build has no MQTT client.
        failure = LineFailure::of(LineFailure::Kind::OpenFailed, QStringLiteral("mqtt://"),
                                  QStringLiteral("this build has no lines to an MQTT broker"));
        return nullptr;
    }
    return module().makeMqtt();
}
