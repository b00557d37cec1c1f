// Files that hold a secret (a TLS key, a broker's password): one that its
// group or others may read is no one's secret any more, and is refused.
#pragma once

#include <QString>

// The mode of a file that its group or others may read or write ("0644");
// empty when only its owner may, or where no such bits exist (Windows).
QString modeOpenToOthers(const QString &path);
