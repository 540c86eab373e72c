#pragma once

#include <QString>

// Facts about this program and the device it runs on.
namespace AppInfo {
QString version();
// "Linux" followed by the kernel version, e.g. "Linux 6.1.0".
QString osVersion();
} // namespace AppInfo
