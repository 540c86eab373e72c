#include "MenuPanel.h"

#include "clipboard/ClipboardManager.h"
#include "ui/HistoryTab.h"
#include "ui/SettingsTab.h"
#include "ui/sync/SyncTab.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

namespace {

const char* const tabTitles[] = {"History", "Sync", "Settings"};

} // namespace

MenuPanel::MenuPanel(ClipboardManager& manager, AuthService& auth, DiagEngine& diag, const KeyInjector& injector,
                     Functions functions, QWidget* parent)
    : QWidget(parent)
    , m_segments(new QButtonGroup(this))
    , m_stack(new QStackedWidget(this))
    , m_history(new HistoryTab(manager, functions.showHistoryMenu, functions.closePopover, m_stack))
    , m_sync(new SyncTab(manager, auth, diag, functions.showQRCode, m_stack))
    , m_settings(new SettingsTab(manager, injector, functions.pickApp, m_stack))
    , m_status(new QLabel(this))
{
    setFixedSize(panelSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* switcher = new QHBoxLayout;
    switcher->setContentsMargins(12, 12, 12, 8);
    switcher->setSpacing(0);
    for (int i = 0; i < 3; ++i) {
        auto* segment = new QPushButton(QString::fromLatin1(tabTitles[i]), this);
        segment->setCheckable(true);
        segment->setObjectName(QStringLiteral("tab:") + QString::fromLatin1(tabTitles[i]));
        m_segments->addButton(segment, i);
        switcher->addWidget(segment, 1);
    }
    m_segments->setExclusive(true);
    setStyleSheet(QStringLiteral(
        "QPushButton[objectName^=\"tab:\"] { border: 1px solid palette(mid); padding: 4px; background: palette(button); }"
        "QPushButton[objectName^=\"tab:\"]:checked { background: palette(highlight); color: palette(highlighted-text); }"));
    connect(m_segments, &QButtonGroup::idClicked, this, [this](int id) { selectTab(MenuTab(id)); });
    layout->addLayout(switcher);

    m_stack->addWidget(m_history);
    m_stack->addWidget(m_sync);
    m_stack->addWidget(m_settings);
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
    m_segments->button(int(tab))->setChecked(true);
    m_stack->setCurrentIndex(int(tab));
}
