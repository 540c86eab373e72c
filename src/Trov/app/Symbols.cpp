#include "Symbols.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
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

// Draws the symbol at the size it is painted at, when it is first painted. The panel's buttons hold
// dozens of icons, most on tabs that are never opened; drawn up front in five sizes each, they
// held half a megabyte of pixmaps from the start.
class SymbolIconEngine final : public QIconEngine {
public:
    SymbolIconEngine(QString name, QColor color)
        : m_name(std::move(name))
        , m_color(color)
    {
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override
    {
        return drawn(qMin(size.width(), size.height()), mode);
    }

    // QIcon asks with the size in device pixels already.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal) override
    {
        return drawn(qMin(size.width(), size.height()), mode);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        const int side = qMin(rect.width(), rect.height());
        painter->drawPixmap(QRect(rect.center() - QPoint(side / 2, side / 2), QSize(side, side)),
                            drawn(qRound(side * scale), mode));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int side = qMin(size.width(), size.height());
        return {side, side};
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}};
    }

    bool isNull() override { return symbolSource(m_name).isEmpty(); }
    QString key() const override { return QStringLiteral("TrovSymbol"); }
    QIconEngine* clone() const override { return new SymbolIconEngine(m_name, m_color); }

private:
    QPixmap drawn(int side, QIcon::Mode mode)
    {
        if (side <= 0) return {};
        // One entry per size and mode painted: in practice one or two for each icon.
        const quint64 key = quint64(side) << 8 | quint64(mode);
        if (const auto found = m_drawn.constFind(key); found != m_drawn.cend()) return *found;
        QPixmap result = Symbols::pixmap(m_name, side, m_color);
        if (mode != QIcon::Normal) {
            if (const QStyle* style = QApplication::style()) {
                QStyleOption option;
                option.palette = QGuiApplication::palette();
                result = style->generatedIconPixmap(mode, result, &option);
            }
        }
        m_drawn.insert(key, result);
        return result;
    }

    QString m_name;
    QColor m_color;
    QHash<quint64, QPixmap> m_drawn;
};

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

QIcon Symbols::icon(const QString& name, const QColor& color) { return QIcon(new SymbolIconEngine(name, color)); }
