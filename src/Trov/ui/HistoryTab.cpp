#include "HistoryTab.h"

#include "settings/Config.h"
#include "history/HistoryStore.h"
#include "clipboard/ClipboardManager.h"
#include "paste/PasteService.h"
#include "ui/HistoryItemRow.h"

#include <QFile>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>

namespace {

QLabel* captionLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    return label;
}

std::optional<QByteArray> readImage(const HistoryStore& history, const HistoryItem& item)
{
    if (item.kind != HistoryItemKind::image || !item.imageFileName) return std::nullopt;
    QFile file(history.imagePath(item));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

} // namespace

HistoryTab::HistoryTab(ClipboardManager& manager, std::function<void()> showHistoryMenu,
                       std::function<void()> closePopover, QWidget* parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_history(manager.history())
    , m_showHistoryMenu(std::move(showHistoryMenu))
    , m_closePopover(std::move(closePopover))
    , m_search(new QLineEdit(this))
    , m_scroll(new QScrollArea(this))
    , m_list(new QWidget)
    , m_listLayout(new QVBoxLayout(m_list))
    , m_empty(captionLabel(QStringLiteral("No history yet"), this))
    , m_shortcutLabel(captionLabel({}, this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);

    m_search->setPlaceholderText(QStringLiteral("Search"));
    m_search->setClearButtonEnabled(true);
    layout->addWidget(m_search);

    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(6);
    m_scroll->setWidget(m_list);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(m_scroll, 1);
    m_empty->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_empty, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* openMenu = new QPushButton(this);
    auto* openMenuLayout = new QHBoxLayout(openMenu);
    openMenuLayout->setContentsMargins(8, 0, 8, 0);
    openMenuLayout->addWidget(new QLabel(QStringLiteral("Open paste menu"), openMenu));
    openMenuLayout->addStretch();
    openMenuLayout->addWidget(m_shortcutLabel);
    openMenu->setMinimumHeight(26);
    connect(openMenu, &QPushButton::clicked, this, [this] { if (m_showHistoryMenu) m_showHistoryMenu(); });
    buttons->addWidget(openMenu, 1);
    auto* clear = new QPushButton(QStringLiteral("Clear History"), this);
    connect(clear, &QPushButton::clicked, this, [this] { m_history.clear(); });
    buttons->addWidget(clear);
    layout->addLayout(buttons);

    connect(m_search, &QLineEdit::textChanged, this, &HistoryTab::rebuild);
    connect(&m_history, &HistoryStore::itemsChanged, this, [this] {
        if (isVisible())
            rebuild();
        else
            m_dirty = true;
    });
    connect(&manager.config(), &Config::hotKeyDidChange, this, &HistoryTab::refreshShortcutLabel);
    refreshShortcutLabel();
}

void HistoryTab::showEvent(QShowEvent* event)
{
    refreshShortcutLabel();
    if (m_dirty) rebuild();
    QWidget::showEvent(event);
}

void HistoryTab::refreshShortcutLabel()
{
    m_shortcutLabel->setText(shortcutLinuxDisplayString(m_manager.config().hotKeyKeyCode(), m_manager.config().hotKeyModifiers()));
}

QString HistoryTab::shortcutLabel() const
{
    return m_shortcutLabel->text();
}

void HistoryTab::rebuild()
{
    m_dirty = false;
    // Rows go later: this may run inside one of their own menu actions.
    while (QLayoutItem* child = m_listLayout->takeAt(0)) {
        if (QWidget* widget = child->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete child;
    }
    const PinnedPartition parts = pinnedPartition(filterHistoryItems(m_history.items(), m_search->text()));
    const bool empty = parts.pinned.isEmpty() && parts.recent.isEmpty();
    m_empty->setVisible(empty);
    m_scroll->setVisible(!empty);
    if (empty) return;

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto addRow = [&](const HistoryItem& item) {
        QImage thumbnail;
        if (item.kind == HistoryItemKind::image && item.imageFileName) thumbnail = QImageReader(m_history.imagePath(item)).read();
        const QUuid id = item.id;
        HistoryItemRow::Actions actions{
            .onSelect = [this, item] {
                PasteService::applyToPasteboard(m_manager.clipboard(), item, readImage(m_history, item));
                if (m_closePopover) m_closePopover();
            },
            .onTogglePin = [this, id] {
                m_history.setItems(togglingPinned(id, m_history.items()));
                m_history.persist();
            },
            .onDelete = [this, id] { m_history.remove(id); },
            .onHover = [this, id](bool inside) {
                if (inside)
                    setHovered(id);
                else if (m_hoveredID == id)
                    setHovered(std::nullopt);
            },
        };
        auto* row = new HistoryItemRow(item, thumbnail, now, m_manager.config().deviceName(), std::move(actions), m_list);
        row->setHovered(m_hoveredID == id);
        m_listLayout->addWidget(row);
    };
    if (!parts.pinned.isEmpty()) {
        m_listLayout->addWidget(captionLabel(QStringLiteral("Pinned"), m_list));
        for (const HistoryItem& item : parts.pinned) addRow(item);
    }
    if (!parts.recent.isEmpty()) {
        if (!parts.pinned.isEmpty()) m_listLayout->addSpacing(6);
        m_listLayout->addWidget(captionLabel(QStringLiteral("Recent"), m_list));
        for (const HistoryItem& item : parts.recent) addRow(item);
    }
    m_listLayout->addStretch(1);
}

void HistoryTab::setHovered(const std::optional<QUuid>& id)
{
    m_hoveredID = id;
    for (HistoryItemRow* row : rows()) row->setHovered(id && row->item().id == *id);
}

QList<HistoryItemRow*> HistoryTab::rows() const
{
    QList<HistoryItemRow*> found;
    for (int i = 0; i < m_listLayout->count(); ++i) {
        if (auto* row = qobject_cast<HistoryItemRow*>(m_listLayout->itemAt(i)->widget())) found << row;
    }
    return found;
}

bool HistoryTab::isShowingEmptyText() const
{
    return !m_empty->isHidden();
}

QStringList HistoryTab::sectionHeaders() const
{
    QStringList headers;
    for (int i = 0; i < m_listLayout->count(); ++i) {
        auto* label = qobject_cast<QLabel*>(m_listLayout->itemAt(i)->widget());
        if (label) headers << label->text();
    }
    return headers;
}
