#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

// The bundled symbol images (SVG), drawn in one colour.
namespace Symbols {

QPixmap pixmap(const QString& name, int side, const QColor& color, qreal opacity = 1.0);
// Drawn at the size it is painted at, when first painted.
QIcon icon(const QString& name, const QColor& color);

inline const QColor systemBlue{0x0a, 0x84, 0xff};
inline const QColor systemGreen{0x30, 0xd1, 0x58};
inline const QColor systemOrange{0xff, 0x9f, 0x0a};
inline const QColor systemRed{0xff, 0x45, 0x3a};

} // namespace Symbols
