/*
 * Draws bundled SVG symbols in a given colour by rewriting the colour in the SVG text before
 * rendering it.
 */
#include "Symbols.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

// Resources of a static library are registered by hand, outside any namespace.
static void initSymbolResources() { Q_INIT_RESOURCE(icons); }

namespace {

QByteArray symbolSource(const QString& name)
{
    static QHash<QString, QByteArray> cache;
    // A file that can't be opened is cached as empty too, so it is not tried again; its pixmap
    // comes out transparent.
    if (cache.contains(name)) return cache.value(name);
    initSymbolResources();
    QFile file(QStringLiteral(":/icons/") + name + QStringLiteral(".svg"));
    const QByteArray source = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    cache.insert(name, source);
    return source;
}

} // namespace

QPixmap Symbols::pixmap(const QString& name, int side, const QColor& color, qreal opacity)
{
    QByteArray source = symbolSource(name);
    // Changes a copy, so the cached text keeps its black. The match is textual: "#000000" would
    // also be hit and end up with three digits too many, so drawings need the short form.
    source.replace("#000", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(source);
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setOpacity(opacity);
    renderer.render(&painter, QRectF(0, 0, side, side));
    return pixmap;
}

QIcon Symbols::icon(const QString& name, const QColor& color)
{
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 48}) icon.addPixmap(pixmap(name, side, color));
    return icon;
}
