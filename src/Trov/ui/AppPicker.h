#pragma once

#include <QString>

class QWidget;

namespace AppPicker {
// A modal list of installed applications; the chosen one's id, or "" when cancelled.
QString pick(QWidget* parent);
} // namespace AppPicker
