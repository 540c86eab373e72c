/*
 * Stacks a tab bar over the pages it switches between, with a status line at the bottom. Clicks on
 * the bar and the keyboard shortcuts both end in selectTab, which keeps the bar, m_selected and
 * the visible page in step. The history page exists from the start, while the other two come from
 * stored factories on first use, so the objects passed to the constructor by reference must
 * outlive the panel.
 */
#include "MenuPanel.h"

#include "clipboard/ClipboardManager.h"
#include "ui/HistoryTab.h"
#include "ui/SettingsTab.h"
#include "ui/sync/SyncTab.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabBar>

namespace {

// Tab positions are cast straight to MenuTab, so the order here must match the enum's.
const char* const tabTitles[] = {"History", "Sync", "Settings"};

} // namespace

MenuPanel::MenuPanel(ClipboardManager& manager, AuthService& auth, DiagEngine& diag, const KeyInjector& injector,
                     Functions functions, QWidget* parent)
    : QWidget(parent)
    , m_closePanel(functions.closePanel)
    , m_tabs(new QTabBar(this))
    , m_stack(new QStackedWidget(this))
    , m_history(new HistoryTab(manager, functions.showHistoryMenu, functions.closePanel, m_stack))
    , m_makeSync([this, &manager, &auth, &diag, showQRCode = functions.showQRCode] {
        // Can run after the constructor's `functions` argument is gone, hence the copied callback.
        return new SyncTab(manager, auth, diag, showQRCode, m_stack);
    })
    , m_makeSettings([this, &manager, &injector, pickApp = functions.pickApp] {
        return new SettingsTab(manager, injector, pickApp, m_stack);
    })
    , m_status(new QLabel(this))
{
    setFixedSize(panelSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* switcher = new QHBoxLayout;
    switcher->setContentsMargins(12, 12, 12, 8);
    switcher->setSpacing(0);
    for (const char* title : tabTitles) m_tabs->addTab(QString::fromLatin1(title));
    m_tabs->setExpanding(true);
    m_tabs->setDrawBase(false);
    m_tabs->setAccessibleName(QStringLiteral("Tabs"));
    switcher->addWidget(m_tabs, 1);
    // Connected after the tabs are added: adding the first one makes it current and emits
    // currentChanged, when the stack still has no page.
    connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) { selectTab(MenuTab(index)); });
    const auto addShortcut = [this](const QKeySequence& keys, auto slot) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    // Wraps round: from Settings, (2 + 1) % 3 is 0, History. Going back adds 2 instead of
    // subtracting 1, so from History it gives 2 and not -1.
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), [this] { selectTab(MenuTab((int(m_selected) + 1) % 3)); });
    addShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
                [this] { selectTab(MenuTab((int(m_selected) + 2) % 3)); });
    for (int i = 0; i < 3; ++i)
        addShortcut(QKeySequence(Qt::ALT | Qt::Key(Qt::Key_1 + i)), [this, i] { selectTab(MenuTab(i)); });
    layout->addLayout(switcher);

    m_stack->addWidget(m_history);
    layout->addWidget(m_stack, 1);

    m_status->setContentsMargins(12, 0, 12, 6);
    m_status->setWordWrap(true);
    m_status->setVisible(false);
    connect(&manager, &ClipboardManager::statusMessageChanged, this, [this, &manager] {
        m_status->setText(manager.statusMessage());
        m_status->setVisible(!manager.statusMessage().isEmpty());
    });
    layout->addWidget(m_status);

    selectTab(MenuTab::history);
}

void MenuPanel::selectTab(MenuTab tab)
{
    m_selected = tab;
    // A changed index emits currentChanged, which calls this method again with the same tab; the
    // inner call finds the index already set, so the recursion ends there.
    m_tabs->setCurrentIndex(int(tab));
    QWidget* page = m_history;
    if (tab == MenuTab::sync) page = syncTab();
    if (tab == MenuTab::settings) page = settingsTab();
    m_stack->setCurrentWidget(page);
}

SyncTab* MenuPanel::syncTab()
{
    if (!m_sync) {
        m_sync = m_makeSync();
        m_stack->addWidget(m_sync);
    }
    return m_sync;
}

SettingsTab* MenuPanel::settingsTab()
{
    if (!m_settings) {
        m_settings = m_makeSettings();
        m_stack->addWidget(m_settings);
    }
    return m_settings;
}

void MenuPanel::keyPressEvent(QKeyEvent* event)
{
    // A key press arrives here once the focused child has ignored it, so a page can use Escape
    // first.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && m_closePanel) {
        m_closePanel();
        return;
    }
    QWidget::keyPressEvent(event);
}
