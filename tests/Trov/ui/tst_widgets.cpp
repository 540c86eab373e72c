/*
 * Drives the clipboard history's menus, tabs, settings page and shortcut recorder against a real
 * config, store and clipboard set up in a test home. init() builds that chain of objects and
 * cleanup() tears it down around a test function or data row, so what one test records does not
 * reach the next. Tests put items in through record() or the store, then act as a user would with
 * clicks, pointer moves, keys or accessibility actions. They check the outcome both in the widgets
 * and in the shared store, config, clipboard or files. Disk writes and picture decoding finish
 * later, so those checks wait first.
 */
#include "TestPictures.h"
#include "settings/Config.h"
#include "history/HistoryStore.h"
#include "TestHome.h"
#include "AccessibilityWalk.h"
#include "LocalSync.h"
#include "clipboard/ClipboardManager.h"
#include "paste/HistoryMenuController.h"
#include "paste/PasteService.h"
#include "platform/ActiveWindow.h"
#include "platform/LoginItem.h"
#include "platform/x11/QtClipboard.h"
#include "platform/x11/XTestKeyInjector.h"
#include "shortcuts/ShortcutRecorderController.h"
#include "ui/HistoryItemDelegate.h"
#include "ui/HistoryListModel.h"
#include "ui/HistoryListView.h"
#include "ui/HistoryTab.h"
#include "ui/SettingsTab.h"
#include "ui/ShortcutRecorderButton.h"

#include <algorithm>

#include <QAbstractButton>
#include <QBuffer>
#include <QClipboard>
#include <QCheckBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QSpinBox>
#include <QToolButton>
#include <QtTest>

namespace {

// What the X clipboard holds, read the blocking way: good enough for a test.
const QMimeData* systemClipboard() { return QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard); }

// Offscreen there is no window system to ask.
class NoActiveWindow final : public ActiveWindow {
public:
    std::optional<QString> applicationId() const override { return std::nullopt; }
};

// Looks for an exact match among the top-level actions only, so text must carry the menu's own
// escaping, such as "Tom && Jerry". Gives null when nothing matches.
QAction* actionOf(const QMenu& menu, QStringView text)
{
    for (QAction* action : menu.actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

// Separators become "---", so a single list comparison checks texts, order and grouping together.
// A submenu shows up only by its title.
QStringList actionTexts(const QMenu& menu)
{
    QStringList texts;
    for (QAction* action : menu.actions()) texts << (action->isSeparator() ? QStringLiteral("---") : action->text());
    return texts;
}

// The History tab's item rows, top to bottom.
QModelIndexList rows(const HistoryTab& tab) { return tab.model()->itemIndexes(); }

// The item travels through a QVariant, so this yields a copy, and a default-constructed item if
// the row holds none.
HistoryItem itemOf(const QModelIndex& row) { return row.data(HistoryListModel::ItemRole).value<HistoryItem>(); }

QString detailOf(const QModelIndex& row) { return row.data(HistoryListModel::DetailRole).toString(); }

// visualRect() works in viewport coordinates, which is what both movePointer() and a click sent to
// the viewport expect. dx shifts the point sideways within the row.
QPoint centreOf(const HistoryTab& tab, const QModelIndex& row, int dx = 0)
{
    return tab.list()->visualRect(row).center() + QPoint(dx, 0);
}

// Hands the move to the viewport directly instead of moving a real cursor. sendEvent() returns
// after the event is handled, so hover state can be checked on the next line.
void movePointer(const HistoryTab& tab, const QPoint& position)
{
    QMouseEvent move(QEvent::MouseMove, position, tab.list()->viewport()->mapToGlobal(position), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tab.list()->viewport(), &move);
}

} // namespace

// QtTest calls init() and cleanup() around a test function, and once more for a further data row.
// Slots ending in _data supply the rows for the slot of the same name.
class WidgetsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void menuEmpty();
    void menuNumbersAndGroups();
    void menuPinnedAndDevice();
    void menuPickAndClear();
    void pasteboardWrites();
    void pasteWithoutSynthesisedKeys();

    void historyTabListAndSearch();
    void historyTabRowActions();
    void historyTabHoverMenu();
    void historyTabKeyboard();
    void historyRowKeys_data();
    void historyRowKeys();
    void historyTabNames_data();
    void historyTabNames();
    void historyModelFollowsStore_data();
    void historyModelFollowsStore();
    void historyThumbnailOnDisplay();
    void secondaryTextReadable_data();
    void secondaryTextReadable();

    void settingsHistoryLimit();
    void settingsIconAndCapture();
    void settingsExcludedApps();
    void settingsShortcutRows();
    void settingsByAssistiveActions();
    void recorderRules();
    void loginItem();

private:
    // Records a text as if copied on the given device, or on this machine when device is empty.
    // The newest item comes first in the store, so tests record in reverse of the order they want
    // to see.
    void record(const QString& text, const QString& device = QString());

    // The config file and the sync's defaults.json lie under this directory, so it has to exist
    // before the other objects are built.
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<QtClipboard> m_clipboard;
    // Held by value and not rebuilt in init(), since it has no state that could leak between
    // tests.
    NoActiveWindow m_activeWindow;
    std::unique_ptr<HistoryStore> m_history;
    std::unique_ptr<LocalSync> m_sync;
    std::unique_ptr<ClipboardManager> m_manager;
    std::unique_ptr<XTestKeyInjector> m_injector;
};

// The order is fixed by the constructors: the home gives the config its path, the store reads the
// config, the sync takes both plus the clipboard, and the manager is built from the sync's
// services.
void WidgetsTest::init()
{
    m_home = std::make_unique<TestHome>();
    m_config = std::make_unique<Config>(m_home->configFile());
    // "Desk" is the local device. Its items show no origin, while those from another name do, as
    // in "from work (Work)" or "now   from Laptop".
    m_config->setDeviceName(QStringLiteral("Desk"));
    m_clipboard = std::make_unique<QtClipboard>();
    m_history = std::make_unique<HistoryStore>(*m_config);
    m_sync = std::make_unique<LocalSync>(*m_config, *m_history, *m_clipboard,
                                         m_home->dataDirectory() + QStringLiteral("/defaults.json"));
    m_manager = std::make_unique<ClipboardManager>(m_sync->services(), m_activeWindow);
    m_injector = std::make_unique<XTestKeyInjector>();
}

void WidgetsTest::cleanup()
{
    m_manager.reset();
    m_history.reset();
    m_clipboard.reset();
    m_injector.reset();
    m_config.reset();
    m_home.reset();
}

void WidgetsTest::record(const QString& text, const QString& device)
{
    m_history->recordText(text, device.isEmpty() ? m_config->deviceName() : device);
}

void WidgetsTest::menuEmpty()
{
    // The third argument is the callback for a picked item. It stays empty where the test picks
    // nothing.
    HistoryMenuController controller(*m_config, *m_history, {});
    const auto menu = controller.buildMenu();
    QCOMPARE(actionTexts(*menu), QStringList({"No history yet", "---", "Clear History"}));
    // The placeholder text is an action like the others, so it must be disabled to keep it from
    // being picked as an item.
    QVERIFY(!menu->actions().first()->isEnabled());
}

void WidgetsTest::menuNumbersAndGroups()
{
    // Keeps the 25 records below clear of the limit, so none is dropped.
    m_config->setHistoryLimit(100);
    // Counting down makes "item 1" the last recorded and therefore the newest, so an item's number
    // equals its place in the menu.
    for (int i = 25; i >= 1; --i) record(QStringLiteral("item %1").arg(i));
    HistoryMenuController controller(*m_config, *m_history, {});
    const auto menu = controller.buildMenu();
    const QList<QAction*> actions = menu->actions();
    // Nine direct entries, two submenus, then the separator and Clear History. The 25 items split
    // into 9 direct, 10 in "10 - 19" and 6 in "20 - 25".
    QCOMPARE(actions.size(), 9 + 2 + 2);
    for (int i = 0; i < 9; ++i) {
        QCOMPARE(actions[i]->text(), QStringLiteral("item %1").arg(i + 1));
        // Only the direct entries are checked for a digit, from 1 to 9, matching their place.
        QCOMPARE(actions[i]->shortcut(), QKeySequence(QString::number(i + 1)));
    }
    QCOMPARE(actions[9]->text(), QStringLiteral("10 - 19"));
    QCOMPARE(actions[9]->menu()->actions().size(), 10);
    QCOMPARE(actions[9]->menu()->actions().first()->text(), QStringLiteral("item 10"));
    QCOMPARE(actions[10]->text(), QStringLiteral("20 - 25"));
    QCOMPARE(actions[10]->menu()->actions().size(), 6);
    QVERIFY(actions[11]->isSeparator());
    QCOMPARE(actions[12]->text(), QStringLiteral("Clear History"));
}

void WidgetsTest::menuPinnedAndDevice()
{
    record(QStringLiteral("from work"), QStringLiteral("Work"));
    // togglingPinned() hands back a list with the one item's pin flipped. The store changes when
    // that list is passed to setItems().
    m_history->setItems(togglingPinned(m_history->items().first().id, m_history->items()));
    HistoryMenuController controller(*m_config, *m_history, {});
    // Only pinned items: two separators follow each other.
    QCOMPARE(actionTexts(*controller.buildMenu()), QStringList({"📌 from work (Work)", "---", "---", "Clear History"}));

    record(QStringLiteral("a line\nand another line that makes this text longer than fifty characters"));
    // The other item is pinned, so the first recent one is the text just recorded. It comes from
    // the local device, so its title has no device suffix.
    const HistoryItem local = pinnedPartition(m_history->items()).recent.first();
    // The text has 73 characters with a line break after the first 6. It therefore exercises both
    // shortening to the limit of 50 and putting the title on one line.
    QCOMPARE(controller.displayTitle(local), menuTitle(local, 50));
    QVERIFY(controller.displayTitle(local).endsWith(QStringLiteral("...")));
    QVERIFY(!controller.displayTitle(local).contains(u'\n'));
    // Qt menus read a single & as a mnemonic marker, so the title must double it to show one
    // ampersand.
    record(QStringLiteral("Tom & Jerry"));
    const auto menu = controller.buildMenu();
    QVERIFY(actionTexts(*menu).contains(QStringLiteral("Tom && Jerry")));
    // A screen reader reads the title as the name and the digit as the shortcut.
    menu->show();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(menu.get());
    QVERIFY(accessible);
    // The accessible children follow the menu's action list with separators counted, so the
    // action's index can serve as the child index.
    QAccessibleInterface* entry = accessible->child(int(menu->actions().indexOf(actionOf(*menu, u"Tom && Jerry"))));
    QVERIFY(entry);
    // The accessible name has the escaping undone, unlike the action's own text.
    QCOMPARE(entry->text(QAccessible::Name), QStringLiteral("Tom & Jerry"));
    // The pinned entry stands above this one but does not use up the digit 1, which goes to the
    // newest recent item.
    QCOMPARE(entry->text(QAccessible::Accelerator), QStringLiteral("1"));
    menu->hide();
}

void WidgetsTest::menuPickAndClear()
{
    record(QStringLiteral("one"));
    record(QStringLiteral("two"));
    QList<HistoryItem> picked;
    HistoryMenuController controller(*m_config, *m_history, [&](const HistoryItem& item) { picked << item; });
    auto menu = controller.buildMenu();
    // "two" is newer and sits at index 0, so index 1 is "one".
    menu->actions()[1]->trigger();
    QCOMPARE(picked.size(), 1);
    QCOMPARE(picked.first().text, QStringLiteral("one"));
    // The action carries its item, so the entry can be traced back to the history by id and not by
    // its shortened title.
    QCOMPARE(HistoryMenuController::itemOf(menu->actions()[1]).id, picked.first().id);
    // The last action is Clear History, and it empties the store at once without asking.
    menu->actions().last()->trigger();
    QVERIFY(m_history->items().isEmpty());
    // Files are written in the background, so the disk may be inspected only after this. An empty
    // history leaves no file behind at all.
    m_history->waitForWrites();
    QVERIFY(!QFile::exists(m_history->historyFile()));
}

void WidgetsTest::pasteboardWrites()
{
    const HistoryItem text{.id = QUuid::createUuid(), .kind = HistoryItemKind::text, .text = QStringLiteral("plain")};
    // The last argument is the picture's bytes, which only an image item needs.
    PasteService::applyToPasteboard(*m_clipboard, text, std::nullopt);
    QCOMPARE(systemClipboard()->text(), QStringLiteral("plain"));
    // Plain text must not come with a URL as well, or a target could paste it as a file.
    QVERIFY(!systemClipboard()->hasUrls());

    const HistoryItem file{
        .id = QUuid::createUuid(), .kind = HistoryItemKind::file, .text = QStringLiteral("/tmp/a b.txt")};
    PasteService::applyToPasteboard(*m_clipboard, file, std::nullopt);
    // The stored path has a space, so it must go through a proper file URL and not a
    // pasted-together string.
    QCOMPARE(systemClipboard()->urls(), QList<QUrl>({QUrl::fromLocalFile(QStringLiteral("/tmp/a b.txt"))}));

    const HistoryItem image{
        .id = QUuid::createUuid(), .kind = HistoryItemKind::image, .text = QStringLiteral("Image 30x20")};
    PasteService::applyToPasteboard(*m_clipboard, image, pngBytes(Qt::green));
    QVERIFY(systemClipboard()->hasImage());
    // Bytes that do not decode must leave the clipboard empty. Otherwise the green picture from
    // the previous call would still be there and be pasted in its place.
    PasteService::applyToPasteboard(*m_clipboard, image, QByteArray("broken"));
    // No data object and a data object without formats both count as empty.
    QVERIFY(!systemClipboard() || systemClipboard()->formats().isEmpty());
}

void WidgetsTest::pasteWithoutSynthesisedKeys()
{
    QVERIFY(!m_injector->isTrusted()); // offscreen: no X server, no XTEST
    QStringList messages;
    // With no way to send keys, the callback receives a message in place of the paste.
    PasteService::synthesizePaste(*m_injector, [&](const QString& message) { messages << message; });
    PasteService::synthesizePaste(*m_injector, [&](const QString& message) { messages << message; });
    // Two calls give two messages, so the hint is repeated and not shown just once.
    QCOMPARE(messages, QStringList(2, QStringLiteral("Grant Accessibility to paste — item copied")));
}

void WidgetsTest::historyTabListAndSearch()
{
    // Created before anything is recorded, so the rows checked below can only come from the tab
    // following the store.
    HistoryTab tab(*m_manager, {}, {});
    tab.show();
    QVERIFY(tab.isShowingEmptyText());
    record(QStringLiteral("apples"));
    record(QStringLiteral("pears"), QStringLiteral("Laptop"));
    QVERIFY(!tab.isShowingEmptyText());
    QCOMPARE(rows(tab).size(), 2);
    QCOMPARE(tab.sectionHeaders(), QStringList({QStringLiteral("Recent")}));
    // The detail line is the age, and for an item from another device three spaces and its name
    // follow.
    QCOMPARE(detailOf(rows(tab).first()), QStringLiteral("now   from Laptop"));
    QCOMPARE(detailOf(rows(tab).last()), QStringLiteral("now"));

    // A query of blanks counts as no query and hides nothing.
    tab.searchField()->setText(QStringLiteral("   "));
    QCOMPARE(rows(tab).size(), 2);
    // "pears" does not contain the query. It is found through its device "Laptop", which also
    // shows that case is ignored.
    tab.searchField()->setText(QStringLiteral("laptop"));
    QCOMPARE(rows(tab).size(), 1);
    QCOMPARE(itemOf(rows(tab).first()).text, QStringLiteral("pears"));
    tab.searchField()->setText(QStringLiteral("bananas"));
    // The empty text also appears when the store has items but none matches the search.
    QVERIFY(tab.isShowingEmptyText());
    tab.searchField()->clear();

    m_history->setItems(togglingPinned(m_history->items().first().id, m_history->items()));
    // The item pinned first stays at the front, so last() is the other one and both end up pinned.
    // A section without items has no header, hence no "Recent".
    m_history->setItems(togglingPinned(m_history->items().last().id, m_history->items()));
    QCOMPARE(tab.sectionHeaders(), QStringList({QStringLiteral("Pinned")}));
    QCOMPARE(tab.shortcutLabel(), QStringLiteral("Shift+Super+V"));
    // The open tab must pick up the new binding: key 40 with modifiers 0x900 reads as Alt+Super+K.
    m_config->setHotKeyBinding(HotKeyAction::pasteMenu, 40, 0x900);
    QCOMPARE(tab.shortcutLabel(), QStringLiteral("Alt+Super+K"));
}

void WidgetsTest::historyTabRowActions()
{
    int closed = 0;
    HistoryTab tab(*m_manager, {}, [&] { ++closed; });
    tab.show();
    // Clicks and hover use row positions, which are reliable only once the window is laid out and
    // exposed.
    QVERIFY(QTest::qWaitForWindowExposed(&tab));
    record(QStringLiteral("older"));
    record(QStringLiteral("newer"));

    // The last row is "older". A click copies it and runs the close callback once.
    QTest::mouseClick(tab.list()->viewport(), Qt::LeftButton, {}, centreOf(tab, rows(tab).last()));
    QCOMPARE(systemClipboard()->text(), QStringLiteral("older"));
    QCOMPARE(closed, 1);

    // Pin the older one: it moves to the top of "Pinned" and the file is written at once.
    movePointer(tab, centreOf(tab, rows(tab).last()));
    QVERIFY(tab.list()->isMenuVisible(rows(tab).last()));
    // One menu serves the rows and acts on the row under the pointer, so the pointer has to move
    // there first. Its first action is the pin.
    tab.list()->rowMenu()->actions().first()->trigger();
    // QTRY_COMPARE keeps the event loop running until the change arrives, as it need not be there
    // when trigger() returns.
    QTRY_COMPARE(tab.sectionHeaders(), QStringList({QStringLiteral("Pinned"), QStringLiteral("Recent")}));
    QCOMPARE(itemOf(rows(tab).first()).text, QStringLiteral("older"));
    m_history->waitForWrites();
    QFile file(m_history->historyFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray saved = QJsonDocument::fromJson(file.readAll()).array();
    QCOMPARE(saved.size(), 2);
    // Looks through the saved entries for the pinned one, so the check does not depend on their
    // order in the file.
    bool pinnedSaved = false;
    for (const auto& value : saved)
        pinnedSaved = pinnedSaved
            || (value.toObject()[QStringLiteral("text")].toString() == u"older"
                && value.toObject()[QStringLiteral("isPinned")].toBool());
    QVERIFY(pinnedSaved);
    movePointer(tab, centreOf(tab, rows(tab).first()));
    // The same first action now offers the opposite, because it is worded for the pinned row under
    // the pointer.
    QCOMPARE(tab.list()->rowMenu()->actions().first()->text(), QStringLiteral("Unpin"));

    movePointer(tab, centreOf(tab, rows(tab).last()));
    // The last action deletes. The last row is now "newer", since "older" moved up into the pinned
    // section.
    tab.list()->rowMenu()->actions().last()->trigger();
    QTRY_COMPARE(rows(tab).size(), 1);
    QCOMPARE(m_history->items().size(), 1);
}

void WidgetsTest::historyTabHoverMenu()
{
    HistoryTab tab(*m_manager, {}, {});
    tab.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tab));
    record(QStringLiteral("first"));
    record(QStringLiteral("second"));
    // The local name hides the helper, so the helper is called with the :: prefix. The indexes
    // stay valid because nothing changes the history from here on.
    const auto rows = ::rows(tab);
    QEvent leave(QEvent::Leave);
    movePointer(tab, centreOf(tab, rows[0]));
    QVERIFY(tab.list()->isMenuVisible(rows[0]));
    QVERIFY(!tab.list()->isMenuVisible(rows[1]));
    // Entering the next row before leaving the first never shows both menus.
    movePointer(tab, centreOf(tab, rows[1]));
    QVERIFY(!tab.list()->isMenuVisible(rows[0]));
    QVERIFY(tab.list()->isMenuVisible(rows[1]));
    // Moving 20 pixels left stays within the row, so the menu must not disappear.
    movePointer(tab, centreOf(tab, rows[1], -20));
    QVERIFY(tab.list()->isMenuVisible(rows[1]));
    // Leaving the list altogether hides the menu, with no other row to take over.
    QCoreApplication::sendEvent(tab.list()->viewport(), &leave);
    QVERIFY(!tab.list()->isMenuVisible(rows[1]));
}

void WidgetsTest::historyTabKeyboard()
{
    int closed = 0;
    HistoryTab tab(*m_manager, {}, [&] { ++closed; });
    record(QStringLiteral("first"));
    record(QStringLiteral("second"));
    tab.show();
    // Focus and key delivery need an active window, and an exposed one is not enough for that.
    QVERIFY(QTest::qWaitForWindowActive(&tab));
    QVERIFY(tab.searchField()->hasFocus());
    // Down in the search field hands focus to the list and selects its first row, so it does not
    // skip one.
    QTest::keyClick(tab.searchField(), Qt::Key_Down);
    QVERIFY(tab.list()->hasFocus());
    QCOMPARE(tab.list()->currentIndex(), rows(tab).first());
    QTest::keyClick(tab.list(), Qt::Key_Down);
    // The current row shows its menu as a hovered one does, so keyboard users see the same
    // actions.
    QVERIFY(tab.list()->isMenuVisible(rows(tab).last()));
    QTest::keyClick(tab.list(), Qt::Key_Up);
    QVERIFY(tab.list()->isMenuVisible(rows(tab).first()));
    // Up went back to the first row, the newest item "second". Return acts on it like a click:
    // copy, then close.
    QTest::keyClick(tab.list(), Qt::Key_Return);
    QCOMPARE(systemClipboard()->text(), QStringLiteral("second"));
    QCOMPARE(closed, 1);
    // Both letters are sent to the list, not the field. The list must pass on the second one too,
    // even though focus has moved by then.
    QTest::keyClicks(tab.list(), QStringLiteral("fi"));
    QCOMPARE(tab.searchField()->text(), QStringLiteral("fi"));
    QVERIFY(tab.searchField()->hasFocus());
    QCOMPARE(rows(tab).size(), 1);
    // Escape clears a filled search and stays in the field. The list is back to both rows.
    QTest::keyClick(tab.searchField(), Qt::Key_Escape);
    QVERIFY(tab.searchField()->text().isEmpty());
    QCOMPARE(rows(tab).size(), 2);
    QVERIFY(tab.searchField()->hasFocus());
}

void WidgetsTest::historyRowKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    // Names the outcome that historyRowKeys() branches on: "deleted" returns early, while "menu"
    // performs the pin by menu and then shares the checks of "pinned".
    QTest::addColumn<QString>("effect");
    QTest::newRow("Delete") << int(Qt::Key_Delete) << int(Qt::NoModifier) << "deleted";
    QTest::newRow("Ctrl+P") << int(Qt::Key_P) << int(Qt::ControlModifier) << "pinned";
    QTest::newRow("Shift+F10") << int(Qt::Key_F10) << int(Qt::ShiftModifier) << "menu";
    QTest::newRow("Menu") << int(Qt::Key_Menu) << int(Qt::NoModifier) << "menu";
}

// The keys act on the current row, the one the arrow keys reached.
void WidgetsTest::historyRowKeys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, effect);
    HistoryTab tab(*m_manager, {}, {});
    // Recorded backwards so the list reads first, second, third.
    record(QStringLiteral("third"));
    record(QStringLiteral("second"));
    record(QStringLiteral("first"));
    tab.show();
    QVERIFY(QTest::qWaitForWindowActive(&tab));
    QTest::keyClick(tab.searchField(), Qt::Key_Down);
    // The first Down only enters the list at "first", so a second one is needed to reach the
    // middle row, which has neighbours on both sides.
    QTest::keyClick(tab.list(), Qt::Key_Down);
    QCOMPARE(itemOf(tab.list()->currentIndex()).text, QStringLiteral("second"));
    QTest::keyClick(tab.list(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // Reads the store and not the view, adding " pinned" to the text, so one string shows both the
    // order and the pin.
    const auto texts = [this] {
        QStringList list;
        for (const HistoryItem& item : m_history->items())
            list << item.text + (item.isPinned ? QStringLiteral(" pinned") : QString());
        return list;
    };
    if (effect == u"deleted") {
        QCOMPARE(texts(), QStringList({QStringLiteral("first"), QStringLiteral("third")}));
        // The current row passes to the item that took the deleted one's place, so Delete can be
        // pressed again.
        QCOMPARE(itemOf(tab.list()->currentIndex()).text, QStringLiteral("third"));
        return;
    }
    if (effect == u"menu") {
        QMenu* menu = tab.list()->rowMenu();
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(menu->actions().first()->text(), QStringLiteral("Pin"));
        // Down highlights the first entry, "Pin", and Return triggers it. From there the result
        // must equal that of Ctrl+P.
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
        QTRY_VERIFY(!menu->isVisible());
    }
    QTRY_COMPARE(texts().first(), QStringLiteral("second pinned"));
    QCOMPARE(tab.sectionHeaders(), QStringList({QStringLiteral("Pinned"), QStringLiteral("Recent")}));
    // The row stays current where it moved to; Down skips the "Recent" header.
    QCOMPARE(itemOf(tab.list()->currentIndex()).text, QStringLiteral("second"));
    QTest::keyClick(tab.list(), Qt::Key_Down);
    QCOMPARE(itemOf(tab.list()->currentIndex()).text, QStringLiteral("first"));
    // The spoken text holds the kind, and the pinned state only where it applies.
    QCOMPARE(tab.list()->currentIndex().data(Qt::AccessibleTextRole).toString(), QStringLiteral("first, Text"));
    QCOMPARE(rows(tab).first().data(Qt::AccessibleTextRole).toString(), QStringLiteral("second, Text, Pinned"));
}

void WidgetsTest::historyTabNames_data()
{
    QTest::addColumn<QString>("state");
    QTest::newRow("with items") << "with items";
    QTest::newRow("empty") << "empty";
    QTest::newRow("search") << "search";
}

void WidgetsTest::historyTabNames()
{
    QFETCH(QString, state);
    HistoryTab tab(*m_manager, {}, {});
    if (state != u"empty") {
        record(QStringLiteral("/home/user/report.pdf"));
        // setItems() replaces the whole list, so this file item is the only one left before the
        // image and the words are added.
        m_history->setItems({HistoryItem{.id = QUuid::createUuid(),
                                         .kind = HistoryItemKind::file,
                                         .text = QStringLiteral("/home/user/report.pdf"),
                                         .sourceDevice = QStringLiteral("Desk"),
                                         .createdAt = QDateTime::currentDateTimeUtc()}});
        m_history->recordImage(pngBytes(Qt::blue), QSizeF(120, 80), QStringLiteral("Desk"));
        record(QStringLiteral("words"));
    }
    tab.show();
    // Typed after the tab is shown, so the walk below sees the filtered list and a filled search
    // field.
    if (state == u"search") QTest::keyClicks(tab.searchField(), QStringLiteral("wor"));
    QCOMPARE(tab.isShowingEmptyText(), state == u"empty");
    // The walk returns a description of the first defect or an empty string, which then doubles as
    // the failure message.
    const QString names = AccessibilityWalk::firstNameDefect(&tab);
    QVERIFY2(names.isEmpty(), qPrintable(names));
    const QString order = AccessibilityWalk::firstTabOrderDefect(&tab);
    QVERIFY2(order.isEmpty(), qPrintable(order));
    if (state == u"with items") {
        QStringList rowNames;
        for (const QModelIndex& row : rows(tab)) rowNames << row.data(Qt::AccessibleTextRole).toString();
        // Newest first, so the reverse of the order added. The image's size is the 120 by 80
        // passed to recordImage().
        QCOMPARE(rowNames,
                 QStringList({QStringLiteral("words, Text"), QStringLiteral("Image 120×80"),
                              QStringLiteral("/home/user/report.pdf, File report.pdf")}));
    }
}

void WidgetsTest::historyModelFollowsStore_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("inserted");
    QTest::addColumn<int>("removed");
    // The numbers count rows, headers included, while rows that merely move are in neither column.
    QTest::newRow("capture") << "capture" << 1 << 0;
    QTest::newRow("capture beyond the limit") << "capture beyond the limit" << 1 << 1;
    // Copying a known text takes the old row out and puts a new one in at the top, so it is not a
    // move.
    QTest::newRow("copy again") << "copy again" << 1 << 1;
    // The item only moves. The one inserted row is the new "Pinned" header, and unpinning the last
    // item removes it again.
    QTest::newRow("pin") << "pin" << 1 << 0;
    QTest::newRow("unpin the last pinned") << "unpin the last pinned" << 0 << 1;
    QTest::newRow("delete") << "delete" << 0 << 1;
    // Of "item 0" to "item 9" only "item 1" matches, so nine rows go and the header stays.
    QTest::newRow("search") << "search" << 0 << 9;
    // With one item pinned, the nine others go together with their "Recent" header, which makes
    // ten.
    QTest::newRow("clear unpinned") << "clear unpinned" << 0 << 10;
}

// Every change reaches the view as row insertions, removals and moves, and leaves the same rows
// a fresh model would show.
void WidgetsTest::historyModelFollowsStore()
{
    QFETCH(QString, change);
    QFETCH(int, inserted);
    QFETCH(int, removed);
    // Ten records fill this limit exactly, so one more capture pushes out the oldest.
    m_config->setHistoryLimit(10);
    for (int i = 0; i < 10; ++i) record(QStringLiteral("item %1").arg(i));
    // This pin has to happen before the model and the spies exist, or its own header row would be
    // counted.
    if (change == u"unpin the last pinned")
        m_history->setItems(togglingPinned(m_history->items().at(3).id, m_history->items()));
    HistoryListModel model(*m_history, [] { return QStringLiteral("Desk"); });
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy insertions(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
    const auto rowsIn = [](const QSignalSpy& spy) {
        int count = 0;
        // Arguments 1 and 2 are the first and last row, both inclusive: a signal for rows 3 to 5
        // stands for 3 rows, hence the + 1.
        for (const auto& arguments : spy) count += arguments.at(2).toInt() - arguments.at(1).toInt() + 1;
        return count;
    };

    if (change == u"capture") {
        // Makes room first, so the new item does not push out an old one.
        m_config->setHistoryLimit(20);
        record(QStringLiteral("fresh"));
    } else if (change == u"capture beyond the limit") {
        record(QStringLiteral("fresh"));
    } else if (change == u"copy again") {
        record(QStringLiteral("item 4"));
    } else if (change == u"pin") {
        m_history->setItems(togglingPinned(m_history->items().at(5).id, m_history->items()));
    } else if (change == u"unpin the last pinned") {
        m_history->setItems(togglingPinned(pinnedPartition(m_history->items()).pinned.first().id, m_history->items()));
    } else if (change == u"delete") {
        m_history->remove(m_history->items().at(2).id);
    } else if (change == u"search") {
        // The first query matches all ten items and removes none. Narrowing it to "item 1" must
        // then remove just the nine that drop out.
        model.setQuery(QStringLiteral("item"));
        model.setQuery(QStringLiteral("item 1"));
    } else if (change == u"clear unpinned") {
        m_history->setItems(togglingPinned(m_history->items().at(5).id, m_history->items()));
        // Forgets the signals of the pin just made, so only the clearing is counted.
        insertions.clear();
        removals.clear();
        m_history->clearUnpinned();
    }

    // A reset would lose the view's current row and scroll position, so it is not accepted even if
    // the rows end up right.
    QCOMPARE(resets.count(), 0);
    QCOMPARE(rowsIn(insertions), inserted);
    QCOMPARE(rowsIn(removals), removed);
    // Built from the same store with the same query, it shows what the stepwise updates should
    // have led to.
    HistoryListModel fresh(*m_history, [] { return QStringLiteral("Desk"); });
    fresh.setQuery(model.query());
    QCOMPARE(model.rowCount(), fresh.rowCount());
    for (int row = 0; row < model.rowCount(); ++row) {
        QCOMPARE(model.index(row).data(Qt::DisplayRole), fresh.index(row).data(Qt::DisplayRole));
        QCOMPARE(model.item(row), fresh.item(row));
        QCOMPARE(model.index(row).data(HistoryListModel::TopGapRole),
                 fresh.index(row).data(HistoryListModel::TopGapRole));
    }
}

void WidgetsTest::historyThumbnailOnDisplay()
{
    record(QStringLiteral("words"));
    m_history->recordImage(pngBytes(Qt::red), QSizeF(30, 20), QStringLiteral("Desk"));
    HistoryListModel model(*m_history, [] { return QStringLiteral("Desk"); });
    const QModelIndexList items = model.itemIndexes();
    QCOMPARE(items.first().data(Qt::AccessibleTextRole).toString(), QStringLiteral("Image 30×20"));
    QCOMPARE(items.last().data(Qt::AccessibleTextRole).toString(), QStringLiteral("words, Text"));
    // The first read starts the decode off the main thread; the row announces the result.
    QSignalSpy decoded(&model, &QAbstractItemModel::dataChanged);
    // Null here means the picture is not decoded yet, not that there is none. Reading it must not
    // block the view.
    QVERIFY(items.first().data(Qt::DecorationRole).isNull());
    const auto announced = [&] {
        // Looks for a signal that starts at the image's row and names only the decoration role, so
        // the view need repaint nothing but the picture.
        return std::any_of(decoded.cbegin(), decoded.cend(), [&](const QList<QVariant>& signal) {
            return signal.at(0).toModelIndex() == items.first()
                && signal.at(2).value<QList<int>>() == QList<int>{Qt::DecorationRole};
        });
    };
    QTRY_VERIFY(announced());
    const QPixmap thumbnail = items.first().data(Qt::DecorationRole).value<QPixmap>();
    // The recorded 30 by 20 scaled by 0.6 gives 18 by 12. The device-independent size is compared,
    // so the screen's scale factor does not matter.
    QCOMPARE(thumbnail.deviceIndependentSize(), QSizeF(18, 12));
    QCOMPARE(thumbnail.toImage().pixelColor(9, 6), QColor(Qt::red));
    // A text row has no picture, and null is its lasting answer.
    QVERIFY(items.last().data(Qt::DecorationRole).isNull());

    // The paste menu opens without waiting for the decode; the preview shows up in it.
    HistoryMenuController controller(*m_config, *m_history, {});
    const auto menu = controller.buildMenu();
    QAction* imageEntry = menu->actions().first();
    QCOMPARE(HistoryMenuController::itemOf(imageEntry).kind, HistoryItemKind::image);
    // The entry starts without an icon even though the list model has decoded the same picture by
    // now.
    QVERIFY(imageEntry->icon().isNull());
    QTRY_VERIFY(!imageEntry->icon().isNull());
    QCOMPARE(imageEntry->icon().pixmap(QSize(18, 18)).toImage().pixelColor(9, 6), QColor(Qt::red));
}

void WidgetsTest::secondaryTextReadable_data()
{
    QTest::addColumn<QColor>("window");
    QTest::addColumn<QColor>("text");
    QTest::addColumn<QColor>("placeholder");
    // Alpha 128 lets about half of the window colour through, so what counts is the blended colour
    // and not the black it is made from.
    QTest::newRow("light, half-transparent placeholder")
        << QColor(0xef, 0xef, 0xef) << QColor(Qt::black) << QColor(0, 0, 0, 128);
    QTest::newRow("dark, half-transparent placeholder")
        << QColor(0x2b, 0x2b, 0x2b) << QColor(0xee, 0xee, 0xee) << QColor(0xee, 0xee, 0xee, 128);
    // By the usual WCAG formula this grey on 0x2b reaches only a little over 2:1 and has to be
    // replaced, while 0xa0 in the next row reaches about 5.4:1 and must be kept as it is.
    QTest::newRow("dark, dim grey placeholder")
        << QColor(0x2b, 0x2b, 0x2b) << QColor(0xee, 0xee, 0xee) << QColor(0x60, 0x60, 0x60);
    QTest::newRow("dark, readable placeholder")
        << QColor(0x2b, 0x2b, 0x2b) << QColor(0xee, 0xee, 0xee) << QColor(0xa0, 0xa0, 0xa0);
}

// The History tab's captions, headers, detail lines and kind glyphs read at 4.5:1 or better.
void WidgetsTest::secondaryTextReadable()
{
    QFETCH(QColor, window);
    QFETCH(QColor, text);
    QFETCH(QColor, placeholder);
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::PlaceholderText, placeholder);
    const QColor secondary = HistoryItemDelegate::secondaryColor(palette);
    // The name of the chosen colour is the failure message, so a failing theme can be worked out
    // by hand.
    QVERIFY2(HistoryItemDelegate::contrast(secondary, window) >= 4.5, qPrintable(secondary.name()));
    // Still secondary: never the text colour itself when the theme's colour is readable.
    if (placeholder.alpha() == 255 && HistoryItemDelegate::contrast(placeholder, window) >= 4.5)
        QCOMPARE(secondary, placeholder);

    HistoryTab tab(*m_manager, {}, {});
    tab.setPalette(palette);
    tab.resize(380, 400);
    tab.show();
    // With nothing recorded, the tab shows its empty text, which serves as the sample of secondary
    // text to measure.
    QLabel* empty = nullptr;
    for (QLabel* label : tab.findChildren<QLabel*>()) {
        if (label->text() == u"No history yet") empty = label;
    }
    QVERIFY(empty);
    QCOMPARE(empty->palette().color(QPalette::WindowText), secondary);
    const QImage image = tab.grab().toImage();
    const QRect glyphs = empty->geometry();
    // Starts at 1, the contrast of a colour with itself. Smoothed glyph edges are blends with the
    // background, so the best pixel stands for the real text colour.
    double best = 1;
    for (int y = glyphs.top(); y <= glyphs.bottom(); ++y) {
        for (int x = glyphs.left(); x <= glyphs.right(); ++x)
            best = qMax(best, HistoryItemDelegate::contrast(image.pixelColor(x, y), window));
    }
    QVERIFY2(best >= 4.5, qPrintable(QString::number(best)));
}

void WidgetsTest::settingsHistoryLimit()
{
    // Leaves room for the 41 items recorded here, so that only the stepper does any trimming.
    m_config->setHistoryLimit(100);
    // Recorded first, so it is the oldest item and the first to go when the limit drops.
    m_history->recordImage(pngBytes(Qt::red), QSizeF(30, 20), QStringLiteral("Desk"));
    // The path is asked for now, because the item it is derived from will be gone after the
    // trimming.
    const QString imagePath = m_history->imagePath(m_history->items().first());
    for (int i = 0; i < 39; ++i) record(QStringLiteral("text %1").arg(i));
    record(QStringLiteral("pinned"));
    m_history->setItems(togglingPinned(m_history->items().first().id, m_history->items()));
    QVERIFY(QFile::exists(imagePath));

    SettingsTab tab(*m_manager, *m_injector, {});
    QSpinBox* stepper = tab.historyStepper();
    QCOMPARE(stepper->minimum(), 10);
    QCOMPARE(stepper->maximum(), 500);
    QCOMPARE(stepper->singleStep(), 10);
    // Lowering the limit trims at once: of the 40 unpinned items 30 go. The pinned one is kept on
    // top of the ten, outside the limit.
    stepper->setValue(10);
    QCOMPARE(m_config->historyLimit(), 10);
    QCOMPARE(pinnedPartition(m_history->items()).recent.size(), 10);
    QCOMPARE(pinnedPartition(m_history->items()).pinned.size(), 1);
    // The picture's file is dealt with by the background writer too, so its absence can be checked
    // only after waiting.
    m_history->waitForWrites();
    QVERIFY(!QFile::exists(imagePath)); // the oldest item was the image
    // Already at the minimum of 10, so the step has no effect.
    stepper->stepDown();
    QCOMPARE(stepper->value(), 10);
}

void WidgetsTest::settingsIconAndCapture()
{
    SettingsTab tab(*m_manager, *m_injector, {});
    QSignalSpy iconChanged(m_config.get(), &Config::statusIconDidChange);
    const auto buttons = tab.iconButtons();
    QCOMPARE(buttons.size(), 3);
    QVERIFY(buttons[0]->isChecked());
    QCOMPARE(buttons[0]->toolTip(), QStringLiteral("Current icon"));
    buttons[2]->click();
    QCOMPARE(m_config->statusIconName(), QStringLiteral("paperclip"));
    // One click gives one signal, although two buttons change their state.
    QCOMPARE(iconChanged.count(), 1);
    // The buttons exclude one another, and the tool tip follows the checked state.
    QVERIFY(!buttons[0]->isChecked());
    QVERIFY(buttons[2]->isChecked());
    QCOMPARE(buttons[0]->toolTip(), QStringLiteral("Use this icon"));

    // The boxes are found by their label. The click switches text capture off and must leave image
    // capture alone.
    for (QCheckBox* box : tab.findChildren<QCheckBox*>()) {
        if (box->text() == u"Text") box->click();
    }
    QVERIFY(!m_config->captureText());
    QVERIFY(m_config->captureImages());
}

void WidgetsTest::settingsExcludedApps()
{
    // The callback answers which application to exclude, in place of asking the user.
    SettingsTab tab(*m_manager, *m_injector, [] { return QStringLiteral("org.example.Vault"); });
    tab.addExcludedApp();
    // Adding the same application a second time must not list it twice.
    tab.addExcludedApp();
    QCOMPARE(m_config->excludedBundleIDs(), QStringList({QStringLiteral("org.example.Vault")}));
    // Not installed: listed by its id.
    QVERIFY(tab.findChild<QLabel*>(QStringLiteral("excluded:org.example.Vault")));
    // The label is found by its object name, "excluded:" plus the id, so that name is part of what
    // tests rely on.
    QCOMPARE(tab.findChild<QLabel*>(QStringLiteral("excluded:org.example.Vault"))->text(),
             QStringLiteral("org.example.Vault"));
    tab.removeExcludedApp(QStringLiteral("org.example.Vault"));
    QVERIFY(m_config->excludedBundleIDs().isEmpty());
}

void WidgetsTest::settingsShortcutRows()
{
    m_config->setHotKeyBinding(HotKeyAction::pasteMenu, 40, 0x1000);
    m_config->setHotKeyBinding(HotKeyAction::plainPaste, 9, 0x1200);
    SettingsTab tab(*m_manager, *m_injector, {});
    auto* pasteMenu = tab.findChild<ShortcutRecorderButton*>(QStringLiteral("pasteMenu"));
    auto* plainPaste = tab.findChild<ShortcutRecorderButton*>(QStringLiteral("plainPaste"));
    // The bindings set above as 40 with 0x1000 and 9 with 0x1200 are turned into readable text by
    // the buttons.
    QCOMPARE(pasteMenu->text(), QStringLiteral("Ctrl+K"));
    QCOMPARE(plainPaste->text(), QStringLiteral("Ctrl+Shift+V"));
    for (QToolButton* clear : tab.findChildren<QToolButton*>()) {
        // The paste menu has a default, so its clear button restores that and does not leave the
        // action without a shortcut.
        if (clear->toolTip() == u"Reset to the default Shift+Super+V") clear->click();
    }
    QCOMPARE(pasteMenu->text(), QStringLiteral("Shift+Super+V"));
    for (QToolButton* clear : tab.findChildren<QToolButton*>()) {
        if (clear->toolTip() == u"Remove the shortcut (disabled)") clear->click();
    }
    // This action has no default to return to, so clearing leaves it unbound and the button
    // invites a new recording.
    QCOMPARE(plainPaste->text(), QStringLiteral("Record…"));
    QVERIFY(!m_config->hotKeyBinding(HotKeyAction::plainPaste));

    plainPaste->click();
    QCOMPARE(plainPaste->text(), QStringLiteral("Click to record"));
    // A second click stops the recording without setting anything.
    plainPaste->click();
    QCOMPARE(plainPaste->text(), QStringLiteral("Record…"));
    plainPaste->click();
    tab.hide(); // closing the panel ends recording
    tab.show();
    tab.hide();
    QVERIFY(!plainPaste->controller().isRecording());
}

// What a screen reader or the keyboard does to the controls has the effect of a click.
void WidgetsTest::settingsByAssistiveActions()
{
    SettingsTab tab(*m_manager, *m_injector, [] { return QStringLiteral("org.example.Vault"); });
    tab.addExcludedApp();
    tab.resize(380, 700);
    tab.show();
    const QString names = AccessibilityWalk::firstNameDefect(&tab);
    QVERIFY2(names.isEmpty(), qPrintable(names));
    const QString order = AccessibilityWalk::firstTabOrderDefect(&tab);
    QVERIFY2(order.isEmpty(), qPrintable(order));

    // QVERIFY returns from the lambda only. A failure is still recorded, but the calling test
    // carries on after it.
    const auto doAction = [](QWidget* widget, const QString& action) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(accessible && accessible->actionInterface());
        // Asking for the action first gives a clear message, since an unknown name could otherwise
        // pass unnoticed.
        QVERIFY2(accessible->actionInterface()->actionNames().contains(action), qPrintable(action));
        accessible->actionInterface()->doAction(action);
    };
    QCheckBox* images = nullptr;
    for (QCheckBox* box : tab.findChildren<QCheckBox*>()) {
        if (box->text() == u"Images") images = box;
    }
    QVERIFY(images);
    doAction(images, QAccessibleActionInterface::toggleAction());
    QVERIFY(!m_config->captureImages());
    // Toggling an icon button this way must uncheck the others and save the name, just as a click
    // does.
    doAction(tab.iconButtons()[1], QAccessibleActionInterface::toggleAction());
    QCOMPARE(m_config->statusIconName(), QStringLiteral("list.clipboard"));
    QVERIFY(!tab.iconButtons()[0]->isChecked());
    QCOMPARE(QAccessible::queryAccessibleInterface(tab.iconButtons()[1])->text(QAccessible::Name),
             QStringLiteral("Clipboard list icon"));
    // Switched on and off again, so both directions are checked against the real login entry and
    // not just the box.
    doAction(tab.launchAtLogin(), QAccessibleActionInterface::toggleAction());
    QVERIFY(LoginItem::isEnabled());
    QVERIFY(tab.launchAtLogin()->isChecked());
    doAction(tab.launchAtLogin(), QAccessibleActionInterface::toggleAction());
    QVERIFY(!LoginItem::isEnabled());

    QAccessibleInterface* stepper = QAccessible::queryAccessibleInterface(tab.historyStepper());
    QCOMPARE(stepper->text(QAccessible::Name), QStringLiteral("History size"));
    // A screen reader must announce the same step that the arrows use.
    QCOMPARE(stepper->valueInterface()->minimumStepSize().toInt(), tab.historyStepper()->singleStep());

    QStringList recorderNames;
    for (ShortcutRecorderButton* recorder : tab.findChildren<ShortcutRecorderButton*>())
        recorderNames << QAccessible::queryAccessibleInterface(recorder)->text(QAccessible::Name);
    // A name joins the action and its present shortcut, or "Record…" if there is none. Only the
    // paste menu has a shortcut from the start.
    QCOMPARE(recorderNames,
             QStringList({QStringLiteral("Open paste menu: Shift+Super+V"), QStringLiteral("Open this window: Record…"),
                          QStringLiteral("Clear history: Record…"), QStringLiteral("Paste as plain text: Record…")}));
    // Besides its own name, a recorder has to be tied to the label beside it.
    for (ShortcutRecorderButton* recorder : tab.findChildren<ShortcutRecorderButton*>())
        QVERIFY(!QAccessible::queryAccessibleInterface(recorder)->relations(QAccessible::Label).isEmpty());
}

void WidgetsTest::recorderRules()
{
    QSignalSpy changed(m_config.get(), &Config::hotKeyDidChange);
    ShortcutRecorderController recorder(*m_config, HotKeyAction::clearHistory);
    QCOMPARE(recorder.displayText(), QStringLiteral("Record…"));
    // The recorder is never told about this field. It stands for whatever widget has the focus, so
    // the keys must be caught before they reach it.
    QLineEdit field;
    field.show();
    field.setFocus();
    recorder.start();
    // Shift alone is not enough for a shortcut, since Shift+K is ordinary typing. The combination
    // is refused and recording goes on.
    QTest::keyClick(&field, Qt::Key_K, Qt::ShiftModifier);
    QVERIFY(recorder.isRecording());
    QVERIFY(field.text().isEmpty()); // swallowed while recording
    QTest::keyClick(&field, Qt::Key_K, Qt::MetaModifier | Qt::AltModifier);
    QVERIFY(!recorder.isRecording());
    // Super and Alt with K are stored as key 40 with modifiers 0x900, and a valid combination ends
    // the recording by itself.
    QCOMPARE(m_config->hotKeyBinding(HotKeyAction::clearHistory), HotKeyBinding({40, 0x900}));
    QCOMPARE(recorder.displayText(), QStringLiteral("Alt+Super+K"));
    // The refused Shift+K changed nothing and so sent no signal.
    QCOMPARE(changed.count(), 1);

    recorder.start();
    // Escape cancels even with Ctrl held, so it cannot be recorded itself, and the earlier binding
    // stays.
    QTest::keyClick(&field, Qt::Key_Escape, Qt::ControlModifier);
    QVERIFY(!recorder.isRecording());
    QCOMPARE(m_config->hotKeyBinding(HotKeyAction::clearHistory), HotKeyBinding({40, 0x900}));
    QTest::keyClick(&field, Qt::Key_A);
    QCOMPARE(field.text(), QStringLiteral("a")); // the monitor is gone
}

void WidgetsTest::loginItem()
{
    // The test home starts without an autostart entry.
    QVERIFY(!LoginItem::isEnabled());
    QVERIFY(LoginItem::setEnabled(true));
    const QByteArray first = [] {
        QFile file(LoginItem::autostartFile());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    // The command is quoted, so a program path with spaces stays one argument in the desktop
    // entry.
    QVERIFY(first.contains("Exec=\""));
    // Enabling it when it is already on must succeed as well.
    QVERIFY(LoginItem::setEnabled(true));
    // The entry has to lie inside the test home, or the run would change the login items of
    // whoever starts it.
    QVERIFY(LoginItem::autostartFile().startsWith(m_home->path()));
    // The return value is the state reached, not success: false here goes with the file being
    // gone.
    QVERIFY(!LoginItem::setEnabled(false));
    QVERIFY(!QFile::exists(LoginItem::autostartFile()));
}

// Supplies main() with the application object the widgets need. The test class is declared in this
// source file, so its moc output has to be included after it.
QTEST_MAIN(WidgetsTest)
#include "tst_widgets.moc"
