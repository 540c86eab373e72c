/*
 * Builds the search field, the list, the empty text and the button row, and joins them by signals.
 * Text in the search field goes to the model as its query, and rows added to or removed from the
 * model decide whether the list or the empty text shows. The list only asks: a copy, pin or delete
 * request comes back here and is carried out on the clipboard or the history store. Keys are
 * shared out so that typing ends up in the search field whether the list or the tab has the focus.
 */
#include "HistoryTab.h"

#include "settings/Config.h"
#include "history/HistoryStore.h"
#include "clipboard/ClipboardManager.h"
#include "paste/PasteService.h"
#include "ui/HistoryItemDelegate.h"
#include "ui/HistoryListModel.h"
#include "ui/HistoryListView.h"

#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace {

// Starts from the label's own palette and replaces just the text colour, worked out from `from`.
// The colour is then fixed on the label, so it has to be set again when the palette changes.
void setSecondary(QLabel* label, const QPalette& from)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, HistoryItemDelegate::secondaryColor(from));
    label->setPalette(palette);
}

QLabel* captionLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    setSecondary(label, parent->palette());
    return label;
}

// Gives nothing for an item that is not an image, has no file name or whose file cannot be opened,
// so it can be called for items of every kind. An empty file gives an empty array, not nullopt.
std::optional<QByteArray> readImage(const HistoryStore& history, const HistoryItem& item)
{
    if (item.kind != HistoryItemKind::image || !item.imageFileName) return std::nullopt;
    QFile file(history.imagePath(item));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

} // namespace

// The initialisers follow the member order in the header: the model needs m_history and the list
// needs m_model. The manager is held by reference, as is its config inside the model's callback,
// so both must outlive the tab.
HistoryTab::HistoryTab(ClipboardManager& manager, std::function<void()> showHistoryMenu,
                       std::function<void()> closePanel, QWidget* parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_history(manager.history())
    , m_showHistoryMenu(std::move(showHistoryMenu))
    , m_closePanel(std::move(closePanel))
    , m_model(new HistoryListModel(
          m_history, [&config = manager.config()] { return config.deviceName(); }, this))
    , m_search(new QLineEdit(this))
    , m_list(new HistoryListView(m_model, this))
    , m_empty(captionLabel(QStringLiteral("No history yet"), this))
    , m_shortcutLabel(captionLabel({}, this))
{
    // A click on the tab's background keeps the focus for typing.
    setFocusPolicy(Qt::ClickFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);

    m_search->setPlaceholderText(QStringLiteral("Search"));
    m_search->setAccessibleName(QStringLiteral("Search"));
    m_search->setClearButtonEnabled(true);
    // The clear button is a child that the field creates when it is enabled above, so this search
    // has to come after that call.
    for (QToolButton* button : m_search->findChildren<QToolButton*>())
        button->setAccessibleName(QStringLiteral("Clear search"));
    m_search->installEventFilter(this);
    layout->addWidget(m_search);

    layout->addWidget(m_list, 1);
    m_empty->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_empty, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* openMenu = new QPushButton(this);
    openMenu->setAccessibleName(QStringLiteral("Open paste menu"));
    auto* openMenuLayout = new QHBoxLayout(openMenu);
    openMenuLayout->setContentsMargins(8, 0, 8, 0);
    // The button has no text of its own. Two labels in a layout put the caption at the left and
    // the shortcut at the right edge, which is why the accessible name is set by hand.
    openMenuLayout->addWidget(new QLabel(QStringLiteral("Open paste menu"), openMenu));
    openMenuLayout->addStretch();
    openMenuLayout->addWidget(m_shortcutLabel);
    openMenu->setMinimumHeight(26);
    connect(openMenu, &QPushButton::clicked, this, [this] {
        if (m_showHistoryMenu) m_showHistoryMenu();
    });
    buttons->addWidget(openMenu, 1);
    auto* clear = new QPushButton(QStringLiteral("Clear History"), this);
    connect(clear, &QPushButton::clicked, this, [this] { m_history.clear(); });
    buttons->addWidget(clear);
    layout->addLayout(buttons);

    connect(m_search, &QLineEdit::textChanged, m_model, &HistoryListModel::setQuery);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &HistoryTab::updateEmptyText);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &HistoryTab::updateEmptyText);
    // The image bytes are read here, at the click. The clipboard is filled before the panel
    // closes.
    connect(m_list, &HistoryListView::itemSelected, this, [this](const HistoryItem& item) {
        PasteService::applyToPasteboard(m_manager.clipboard(), item, readImage(m_history, item));
        if (m_closePanel) m_closePanel();
    });
    connect(m_list, &HistoryListView::togglePinRequested, this, [this](const QUuid& id) {
        m_history.setItems(togglingPinned(id, m_history.items()));
        m_history.persist();
    });
    connect(m_list, &HistoryListView::typed, this, &HistoryTab::typeIntoSearch);
    connect(m_list, &HistoryListView::deleteRequested, this, [this](const QUuid& id) { m_history.remove(id); });
    connect(&manager.config(), &Config::hotKeyDidChange, this, &HistoryTab::refreshShortcutLabel);
    refreshShortcutLabel();
    updateEmptyText();
}

void HistoryTab::showEvent(QShowEvent* event)
{
    refreshShortcutLabel();
    // The text cursor blinks only while the panel is the active window: Qt stops its timer when
    // the field loses the focus to another window or the panel hides.
    m_search->setFocus(Qt::OtherFocusReason);
    QWidget::showEvent(event);
}

void HistoryTab::changeEvent(QEvent* event)
{
    // The labels carry a fixed text colour and would keep the old one after a theme change.
    // Setting their palettes sends the event to the labels and not back to this tab, so this does
    // not loop.
    if (event->type() == QEvent::PaletteChange) {
        setSecondary(m_empty, palette());
        setSecondary(m_shortcutLabel, palette());
    }
    QWidget::changeEvent(event);
}

bool HistoryTab::eventFilter(QObject* watched, QEvent* event)
{
    // A hidden list means there are no rows to enter, and the arrow keys then stay with the field.
    if (watched == m_search && event->type() == QEvent::KeyPress && !m_list->isHidden()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Down || key == Qt::Key_Up) {
            // From the search field, Down enters the list at its first item and Up at its last.
            m_list->setFocus(Qt::OtherFocusReason);
            // Cleared after the focus has moved, because an item view that gains the focus can
            // choose a current row by itself. With none current, stepCurrent counts from outside
            // the list.
            m_list->setCurrentIndex({});
            m_list->stepCurrent(key == Qt::Key_Down ? 1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Gets keys pressed on the tab itself and those a focused child left unhandled. The base class
// ignores the rest, which passes them on to the parent.
void HistoryTab::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && !m_search->text().isEmpty()) {
        m_search->clear();
        m_search->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (HistoryListView::typesText(event)) {
        typeIntoSearch(event->text());
        return;
    }
    QWidget::keyPressEvent(event);
}

void HistoryTab::typeIntoSearch(const QString& text)
{
    m_search->setFocus(Qt::OtherFocusReason);
    // Goes in at the cursor and replaces a selection. The focus reason used above does not select
    // the field's text, so earlier typing is kept. The change signal then updates the query.
    m_search->insert(text);
}

void HistoryTab::refreshShortcutLabel()
{
    m_shortcutLabel->setText(
        shortcutLinuxDisplayString(m_manager.config().hotKeyKeyCode(), m_manager.config().hotKeyModifiers()));
}

QString HistoryTab::shortcutLabel() const { return m_shortcutLabel->text(); }

void HistoryTab::updateEmptyText()
{
    // One of the two widgets shows at a time, and it takes all the stretch space. The search
    // field's event filter relies on the list being hidden here.
    const bool empty = m_model->rowCount() == 0;
    m_empty->setVisible(empty);
    m_list->setVisible(!empty);
}

// Asks for the hidden flag rather than isVisible(), which would be false for as long as the panel
// itself is not on screen.
bool HistoryTab::isShowingEmptyText() const { return !m_empty->isHidden(); }

QStringList HistoryTab::sectionHeaders() const { return m_model->sectionHeaders(); }
