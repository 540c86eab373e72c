#pragma once

#include <QColor>
#include <QString>

class QFrame;
class QLabel;
class QWidget;

// The small building blocks the sync views share: caption texts, section headers, dividers
// and the three status tints, all taken from the platform palette so a dark theme works.
namespace SyncStyle {

enum class Tint { secondary, red, orange, green };

// Caption (`small` false) or caption-2 text, wrapping, in the given tint.
QLabel* caption(const QString& text, QWidget* parent, Tint tint = Tint::secondary, bool small = true);
void setTint(QLabel* label, Tint tint);
QColor color(const QWidget* widget, Tint tint);
QLabel* sectionHeader(const QString& title, QWidget* parent);
QFrame* divider(QWidget* parent);
// A title in the caption font over a wrapping caption-2 text.
QWidget* settingLabel(const QString& title, const QString& text, QWidget* parent, QLabel** textOut = nullptr);
// A red foreground for destructive buttons.
void makeDestructive(QWidget* button);

} // namespace SyncStyle
