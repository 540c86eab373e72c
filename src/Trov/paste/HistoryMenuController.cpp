#include "HistoryMenuController.h"

#include "settings/Config.h"
#include "history/HistoryStore.h"

#include <QCursor>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QMenu>

namespace {

constexpr int inlineCount = 9;
constexpr int groupSize = 10;
// Previews beside image entries, in device-independent pixels.
constexpr int thumbnailSide = 18;

// Digits typed while the menu is open pick the numbered entries.
class PasteMenu final : public QMenu {
public:
    using QMenu::QMenu;
    QHash<int, QAction*> digitActions;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
        if (QAction* action = digitActions.value(event->key()); action && modifiers == Qt::NoModifier) {
            hide();
            action->trigger();
            return;
        }
        QMenu::keyPressEvent(event);
    }
};

QString escapedForMenu(const QString& title)
{
    QString escaped = title;
    return escaped.replace(u'&', QStringLiteral("&&"));
}

} // namespace

HistoryMenuController::HistoryMenuController(const Config& config, HistoryStore& store, PasteFunction paste,
                                             QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_store(store)
    , m_paste(std::move(paste))
    , m_thumbnails(thumbnailSide)
{
}

QString HistoryMenuController::displayTitle(const HistoryItem& item) const
{
    QString title = menuTitle(item, 50);
    if (item.isPinned) title.prepend(QStringLiteral("📌 "));
    if (!item.sourceDevice.isEmpty() && item.sourceDevice != m_config.deviceName())
        title += QStringLiteral(" (") + item.sourceDevice + u')';
    return title;
}

HistoryItem HistoryMenuController::itemOf(const QAction* action) { return action->data().value<HistoryItem>(); }

void HistoryMenuController::addItemEntry(QMenu* menu, const HistoryItem& item, const QString& keyEquivalent)
{
    QAction* action = menu->addAction(escapedForMenu(displayTitle(item)));
    if (!keyEquivalent.isEmpty()) {
        // Shown in the menu's shortcut column and read as the entry's shortcut; the menu's own
        // key handling picks the entry, so the shortcut never has to match anywhere else.
        action->setShortcut(QKeySequence(keyEquivalent));
        action->setShortcutContext(Qt::WidgetShortcut);
    }
    action->setData(QVariant::fromValue(item));
    if (item.kind == HistoryItemKind::image && item.imageFileName) {
        const QString path = m_store.imagePath(item);
        if (const QPixmap preview = m_thumbnails.thumbnail(path); !preview.isNull()) {
            action->setIcon(QIcon(preview));
        } else {
            // The menu opens at once; the preview appears in it when decoded.
            connect(&m_thumbnails, &ThumbnailCache::decoded, action, [this, action, path](const QString& decoded) {
                if (decoded != path) return;
                if (const QPixmap preview = m_thumbnails.thumbnail(path); !preview.isNull())
                    action->setIcon(QIcon(preview));
            });
        }
    }
    connect(action, &QAction::triggered, this, [this, item] { pasteSelected(item); });
    if (!keyEquivalent.isEmpty()) {
        if (auto* pasteMenu = dynamic_cast<PasteMenu*>(menu))
            pasteMenu->digitActions.insert(Qt::Key_0 + keyEquivalent.toInt(), action);
    }
}

std::unique_ptr<QMenu> HistoryMenuController::buildMenu()
{
    auto menu = std::make_unique<PasteMenu>();
    const PinnedPartition parts = pinnedPartition(m_store.items());
    if (!parts.pinned.isEmpty()) {
        for (const HistoryItem& item : parts.pinned) addItemEntry(menu.get(), item, {});
        menu->addSeparator();
    }
    if (parts.pinned.isEmpty() && parts.recent.isEmpty()) {
        menu->addAction(QStringLiteral("No history yet"))->setEnabled(false);
    } else {
        const MenuSections sections = menuSections(parts.recent, inlineCount, groupSize);
        for (int i = 0; i < sections.inlineItems.size(); ++i)
            addItemEntry(menu.get(), sections.inlineItems[i], QString::number(i + 1));
        for (int t = 0; t < sections.groups.size(); ++t) {
            const HistoryList& group = sections.groups[t];
            const int first = 10 + 10 * t;
            auto* submenu = menu->addMenu(QStringLiteral("%1 - %2").arg(first).arg(first + group.size() - 1));
            for (const HistoryItem& item : group) addItemEntry(submenu, item, {});
        }
    }
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Clear History")), &QAction::triggered, this,
            &HistoryMenuController::clearHistory);
    return menu;
}

void HistoryMenuController::show()
{
    if (m_menu) m_menu->close();
    QMenu* menu = buildMenu().release();
    m_menu = menu;
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    if (QGuiApplication::platformName() != QStringLiteral("wayland")) {
        menu->popup(QCursor::pos());
    } else {
        // A Wayland popup needs a parent surface and an input event in it, which a menu opened by
        // a command has not. A small window of fixed size instead: compositors float it, give it the
        // keyboard and place it; it closes when it loses the keyboard.
        menu->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        menu->setWindowTitle(QStringLiteral("Trov paste menu"));
        menu->setFixedSize(menu->sizeHint());
        connect(qApp, &QGuiApplication::applicationStateChanged, menu, [menu](Qt::ApplicationState state) {
            if (state != Qt::ApplicationActive) menu->close();
        });
        menu->show();
        menu->activateWindow();
    }
    Q_EMIT menuShown();
}

void HistoryMenuController::pasteSelected(const HistoryItem& item)
{
    if (m_paste) m_paste(item);
}

void HistoryMenuController::clearHistory() { m_store.clear(); }
