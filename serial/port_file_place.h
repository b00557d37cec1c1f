// Where this copy keeps its port file (motor485ctl reads the same one). A
// copy that runs from the folder it is installed to (/usr/bin) cannot write
// there, so it keeps the file in the user's configuration folder; every other
// copy (the build tree, a portable folder) keeps it beside the program.
#pragma once

#include <QString>

// The folder that an installed copy runs from: the install prefix's bin folder.
QString installedProgramDir();

// The folder that holds the port file. `programDir` is the folder of the
// running program; `xdgConfigHome` the value of XDG_CONFIG_HOME, which counts
// only when it is an absolute path (else `homeDir`/.config).
QString portFileFolder(const QString &programDir, const QString &installedDir,
                       const QString &xdgConfigHome, const QString &homeDir);

// The port file of the running program, by the rule above, from its own
// folder and environment.
QString portFilePath();

// Whether the running program is the installed copy.
bool isInstalledCopy();

// This user's motor485 configuration folder: $XDG_CONFIG_HOME/motor485
// (~/.config/motor485) on Linux, %APPDATA%\motor485 on Windows.
QString userConfigFolder();
