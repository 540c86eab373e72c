#pragma once

#include "QuorrelCore/HistoryItem.h"
#include "ui/ThumbnailCache.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class Config;
class HistoryStore;
class QMenu;

// The paste menu: the history at the pointer, pinned items first, recent ones numbered 1 to 9
// and then in groups of ten.
class HistoryMenuController : public QObject {
    Q_OBJECT
public:
    using PasteFunction = std::function<void(const HistoryItem&)>;

    // `config` names this device, whose items show no source.
    HistoryMenuController(const Config& config, HistoryStore& store, PasteFunction paste, QObject* parent = nullptr);

    // Builds the menu from the current history and pops it up at the pointer.
    void show();
    // The menu as show() would pop it up (the caller owns it).
    std::unique_ptr<QMenu> buildMenu();
    QString displayTitle(const HistoryItem& item) const;
    bool isShowing() const { return !m_menu.isNull(); }

    static HistoryItem itemOf(const class QAction* action);

Q_SIGNALS:
    // The menu is on screen (for tests and the benchmark).
    void menuShown();

private:
    void addItemEntry(QMenu* menu, const HistoryItem& item, const QString& keyEquivalent);
    void pasteSelected(const HistoryItem& item);
    void clearHistory();

    const Config& m_config;
    HistoryStore& m_store;
    PasteFunction m_paste;
    QPointer<QMenu> m_menu;
    ThumbnailCache m_thumbnails;
};

Q_DECLARE_METATYPE(HistoryItem)
