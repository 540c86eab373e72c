/*
 * Builds a scrolling form of settings over the manager's config, where a change to a control takes
 * effect at once, with no step to apply it. The constructor lays out the sections and then calls
 * readState, which copies the stored values into the controls and runs again whenever the tab is
 * shown. Signals are blocked during that copy, so that loading a value is not taken for a change
 * by the user. The ignored applications are held in m_excluded, and their rows are thrown away and
 * rebuilt when one is added or removed.
 */
#include "SettingsTab.h"

#include "settings/Config.h"
#include "history/HistoryStore.h"
#include "app/Symbols.h"
#include "clipboard/ClipboardManager.h"
#include "platform/KeyInjector.h"
#include "platform/LoginItem.h"
#include "ui/HistoryItemDelegate.h"
#include "ui/InstalledApps.h"
#include "ui/ShortcutRecorderButton.h"
#include "platform/wayland/DesktopBackends.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QToolButton>

namespace {

QColor secondaryColor(const QWidget* widget) { return HistoryItemDelegate::secondaryColor(widget->palette()); }

QLabel* smallLabel(const QString& text, QWidget* parent, bool secondary = true)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    // Scales the font the label already has, so captions follow the application's font: 10 pt
    // becomes 8.5 pt.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    if (secondary) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, secondaryColor(label));
        label->setPalette(palette);
    }
    return label;
}

// A sentence on what this desktop lets Trov do, read out whole by screen readers.
QLabel* desktopNote(const QString& text, const QString& name, QWidget* parent)
{
    auto* note = smallLabel(text, parent);
    note->setObjectName(name);
    note->setAccessibleName(text);
    note->setWordWrap(true);
    return note;
}

QLabel* sectionHeader(const QString& title, QWidget* parent)
{
    // Starts from smallLabel, so the heavier weight set below is added to the reduced size and the
    // secondary colour.
    auto* label = smallLabel(title.toUpper(), parent);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

// Title over a wrapped caption. The labels are children of `parent` itself, where a screen
// reader looks for the label of a control beside them (QLabel::setBuddy).
QVBoxLayout* settingLabel(const QString& title, const QString& caption, QWidget* parent, QLabel** titleOut = nullptr,
                          QLabel** captionOut = nullptr)
{
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    auto* titleLabel = new QLabel(title, parent);
    auto* captionLabel = smallLabel(caption, parent);
    layout->addWidget(titleLabel);
    layout->addWidget(captionLabel);
    // Callers ask for the labels to make one the buddy of a control, or to fill in text that is
    // not known until readState runs.
    if (titleOut) *titleOut = titleLabel;
    if (captionOut) *captionOut = captionLabel;
    return layout;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QToolButton* clearButton(const QString& name, const QString& tooltip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    // The button shows an icon without text, so this name is what a screen reader has to tell one
    // row's button from another's.
    button->setAccessibleName(name);
    button->setAutoRaise(true);
    button->setIcon(Symbols::icon(QStringLiteral("xmark.circle.fill"), secondaryColor(parent)));
    button->setToolTip(tooltip);
    return button;
}

// Wording and action of one shortcut row. The strings are read as UTF-8 when shortcutsSection
// turns them into labels.
struct ShortcutRowText {
    const char* title;
    const char* caption;
    HotKeyAction action;
    const char* clearHint;
};

// The order here is the order on screen, and an entry is enough to get a row with a recorder and a
// clear button. The clear buttons make the same call for whichever action they belong to; the
// hints differ because they describe what the user is left with afterwards.
const ShortcutRowText shortcutRows[] = {
    {"Open paste menu", "Shows your clipboard history at the cursor, ready to paste.", HotKeyAction::pasteMenu,
     "Reset to the default Shift+Super+V"},
    {"Open this window", "Opens the Trov panel from anywhere.", HotKeyAction::showMain,
     "Remove the shortcut (disabled)"},
    {"Clear history", "Deletes all unpinned history items immediately.", HotKeyAction::clearHistory,
     "Remove the shortcut (disabled)"},
    {"Paste as plain text", "Pastes the current clipboard without any formatting.", HotKeyAction::plainPaste,
     "Remove the shortcut (disabled)"},
};

// What a screen reader calls each tray icon choice.
QString iconName(const QString& symbol)
{
    // An icon without a phrase here is read out by its symbol name, so a new choice still has a
    // name, if a less friendly one.
    if (symbol == u"doc.on.clipboard") return QStringLiteral("Clipboard icon");
    if (symbol == u"list.clipboard") return QStringLiteral("Clipboard list icon");
    if (symbol == u"paperclip") return QStringLiteral("Paperclip icon");
    return symbol;
}

} // namespace

SettingsTab::SettingsTab(ClipboardManager& manager, const KeyInjector& injector, std::function<QString()> pickApp,
                         QWidget* parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_injector(injector)
    , m_pickApp(std::move(pickApp))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setAccessibleName(QStringLiteral("Settings"));
    // The controls themselves take the focus; the area scrolls to each.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content takes the width of the viewport, which makes the captions wrap. This goes with
    // the horizontal scroll bar being off: text wider than the panel could not be scrolled to.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    layout->addLayout(generalSection(content));
    layout->addWidget(divider(content));
    layout->addLayout(captureSection(content));
    layout->addWidget(divider(content));
    layout->addLayout(shortcutsSection(content));
    // Takes up spare height, so the quit row sits at the bottom when the sections do not fill the
    // panel.
    layout->addStretch(1);
    layout->addLayout(quitRow(content));
    // Has to come last, because it writes to controls that the section methods create.
    readState();
}

// The tray icon, start at login, the history size and direct paste.
QVBoxLayout* SettingsTab::generalSection(QWidget* content)
{
    auto* general = new QVBoxLayout;
    general->setSpacing(8);
    general->addWidget(sectionHeader(QStringLiteral("General"), content));
    general->addLayout(
        settingLabel(QStringLiteral("Menu bar icon"), QStringLiteral("How Trov appears in your menu bar."), content));
    auto* icons = new QHBoxLayout;
    icons->setSpacing(4);
    // A button group is exclusive by default: checking one icon unchecks the one before it. The
    // second of these changes also emits `toggled`, with false, which the handler below ignores.
    auto* iconGroup = new QButtonGroup(this);
    for (const QString& name : allowedStatusIcons()) {
        auto* button = new QToolButton(content);
        // The symbol name doubles as the button's identity: refreshIconButtons compares it with
        // m_statusIconName to find the chosen one.
        button->setObjectName(name);
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setFixedSize(30, 30);
        button->setIconSize(QSize(20, 20));
        button->setIcon(Symbols::icon(name, palette().color(QPalette::WindowText)));
        button->setAccessibleName(iconName(name));
        iconGroup->addButton(button);
        // `toggled`, not `clicked`: the accessible Toggle action and the keyboard choose too.
        connect(button, &QToolButton::toggled, this, [this, name](bool on) {
            if (!on) return;
            m_manager.config().setStatusIconName(name);
            // Read back instead of taken from `name`, so the buttons show what the config holds
            // after the call, whatever it made of the request.
            m_statusIconName = m_manager.config().statusIconName();
            refreshIconButtons();
        });
        icons->addWidget(button);
        m_iconButtons << button;
    }
    icons->addStretch();
    general->addLayout(icons);

    auto* loginRow = new QHBoxLayout;
    QLabel* loginTitle = nullptr;
    loginRow->addLayout(settingLabel(QStringLiteral("Start at login"),
                                     QStringLiteral("Open Trov automatically when you log in."), content, &loginTitle),
                        1);
    m_launchAtLogin = new QCheckBox(content);
    loginTitle->setBuddy(m_launchAtLogin);
    m_launchAtLogin->setAccessibleName(QStringLiteral("Start at login"));
    connect(m_launchAtLogin, &QCheckBox::toggled, this, [this](bool on) {
        // The box is set to what setEnabled returns, not to what was clicked: if switching on
        // returns false, the tick disappears again. Without the blocker that correction would emit
        // `toggled` and call setEnabled a second time.
        const QSignalBlocker block(m_launchAtLogin);
        m_launchAtLogin->setChecked(LoginItem::setEnabled(on));
    });
    loginRow->addWidget(m_launchAtLogin);
    general->addLayout(loginRow);

    auto* sizeRow = new QHBoxLayout;
    // The title is left empty here because it contains the current number; readState and the
    // valueChanged handler write it.
    sizeRow->addLayout(settingLabel(QString(), QStringLiteral("Older unpinned items are removed past this limit."),
                                    content, &m_historyTitle),
                       1);
    m_historyLimit = new QSpinBox(content);
    m_historyLimit->setRange(minimumHistoryLimit, maximumHistoryLimit);
    m_historyLimit->setSingleStep(10);
    m_historyLimit->setAccessibleName(QStringLiteral("History size"));
    m_historyTitle->setBuddy(m_historyLimit);
    // Read by the accessible value interface as its increment; without it assistive tools guess one.
    m_historyLimit->setProperty("stepSize", m_historyLimit->singleStep());
    m_historyLimit->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    // Connected after setRange, which may move the value up to the minimum; with the handler in
    // place that would be saved as the user's limit.
    connect(m_historyLimit, &QSpinBox::valueChanged, this, [this](int value) {
        m_historyTitle->setText(QStringLiteral("History size: %1 items").arg(value));
        // The title is updated before this test, so it follows the box even when there is nothing
        // to save.
        if (value == m_manager.config().historyLimit()) return;
        m_manager.config().setHistoryLimit(value);
        HistoryStore& history = m_manager.history();
        // A new limit is applied to the existing items straight away, not at the next copy. The
        // limit is read back from the config, so the list is cut to the stored value, and persist
        // comes after setItems so that the shortened list is what gets written.
        history.setItems(applyingHistoryLimit(history.items(), m_manager.config().historyLimit()));
        history.persist();
    });
    sizeRow->addWidget(m_historyLimit);
    general->addLayout(sizeRow);

    // Both texts depend on whether key presses can be injected, so refreshDirectPaste supplies
    // them.
    general->addLayout(settingLabel({}, {}, content, &m_directPasteTitle, &m_directPasteCaption));
    return general;
}

// What is captured and the ignored applications.
QVBoxLayout* SettingsTab::captureSection(QWidget* content)
{
    auto* capture = new QVBoxLayout;
    capture->setSpacing(8);
    capture->addWidget(sectionHeader(QStringLiteral("What gets captured"), content));
    capture->addWidget(smallLabel(
        QStringLiteral("Choose which copied content is saved to history (and synced, when sync is on)."), content));
    auto* switches = new QHBoxLayout;
    switches->setSpacing(16);
    m_captureText = new QCheckBox(QStringLiteral("Text"), content);
    m_captureImages = new QCheckBox(QStringLiteral("Images"), content);
    m_captureFiles = new QCheckBox(QStringLiteral("Files"), content);
    connect(m_captureText, &QCheckBox::toggled, this, [this](bool on) { m_manager.config().setCaptureText(on); });
    connect(m_captureImages, &QCheckBox::toggled, this, [this](bool on) { m_manager.config().setCaptureImages(on); });
    connect(m_captureFiles, &QCheckBox::toggled, this, [this](bool on) { m_manager.config().setCaptureFiles(on); });
    switches->addWidget(m_captureText);
    switches->addWidget(m_captureImages);
    switches->addWidget(m_captureFiles);
    switches->addStretch();
    capture->addLayout(switches);
    capture->addLayout(settingLabel(QStringLiteral("Ignored apps"),
                                    QStringLiteral("Anything you copy inside these apps is never captured or synced."),
                                    content));
    // The list stays editable without this knowledge; the note tells the user why its entries have
    // no effect here.
    if (!DesktopSupport::current().knowsActiveWindow) {
        capture->addWidget(desktopNote(
            QStringLiteral("This desktop does not tell applications which window is active: ignored apps cannot "
                           "be recognised."),
            QStringLiteral("activeWindowUnknown"), content));
    }
    // The desktop support supplies the message itself, and an empty one means there is nothing to
    // report.
    if (const QString missing = DesktopSupport::current().clipboardMissing; !missing.isEmpty()) {
        auto* extension = desktopNote(missing, QStringLiteral("clipboardMissing"), content);
        // Lets the user copy the message out with the mouse, which a plain label does not allow.
        extension->setTextInteractionFlags(Qt::TextSelectableByMouse);
        capture->addWidget(extension);
    }
    // A layout of its own, so that rebuildExcludedList can empty it without touching its
    // neighbours. It stays empty until readState runs.
    m_excludedLayout = new QVBoxLayout;
    m_excludedLayout->setSpacing(4);
    capture->addLayout(m_excludedLayout);
    auto* add = new QPushButton(QStringLiteral("Add App…"), content);
    m_addApp = add;
    add->setToolTip(QStringLiteral("Pick an app whose copies should be ignored (e.g. a password manager)"));
    connect(add, &QPushButton::clicked, this, &SettingsTab::addExcludedApp);
    auto* addRow = new QHBoxLayout;
    addRow->addWidget(add);
    addRow->addStretch();
    capture->addLayout(addRow);
    return capture;
}

// The four global shortcuts.
QVBoxLayout* SettingsTab::shortcutsSection(QWidget* content)
{
    auto* shortcuts = new QVBoxLayout;
    shortcuts->setSpacing(8);
    shortcuts->addWidget(sectionHeader(QStringLiteral("Keyboard shortcuts"), content));
    shortcuts->addWidget(smallLabel(
        QStringLiteral(
            "Click a shortcut, then press the keys you want (must include Super, Alt or Ctrl). Esc cancels."),
        content));
    // The portal is tested first, so its note wins whatever grabsShortcuts says. A desktop that
    // grabs keys without the portal gets no note, and one with neither is told which commands to
    // bind.
    if (DesktopSupport::current().shortcutsThroughPortal) {
        shortcuts->addWidget(desktopNote(
            QStringLiteral("Trov hands these shortcuts to the desktop, which may ask you to confirm them. A "
                           "shortcut changed in the desktop's own settings takes the place of the one set here."),
            QStringLiteral("shortcutsThroughDesktop"), content));
    } else if (!DesktopSupport::current().grabsShortcuts) {
        shortcuts->addWidget(desktopNote(
            QStringLiteral("On this desktop Trov cannot take keys itself: bind the commands trov --paste-menu, "
                           "trov --toggle-panel, trov --paste-plain and trov --clear-history to keys in the "
                           "desktop's or compositor's settings."),
            QStringLiteral("shortcutsByDesktop"), content));
    }
    for (const ShortcutRowText& row : shortcutRows) {
        auto* line = new QHBoxLayout;
        const QString title = QString::fromUtf8(row.title);
        QLabel* titleLabel = nullptr;
        line->addLayout(settingLabel(title, QString::fromUtf8(row.caption), content, &titleLabel), 1);
        auto* recorder = new ShortcutRecorderButton(m_manager.config(), row.action, content);
        // Recording is switched off where a recorded shortcut could not be grabbed.
        recorder->setEnabled(DesktopSupport::current().grabsShortcuts);
        recorder->setObjectName(hotKeyActionName(row.action));
        recorder->setRowTitle(title);
        titleLabel->setBuddy(recorder);
        line->addWidget(recorder);
        auto* clear =
            clearButton(QStringLiteral("Clear shortcut: ") + title, QString::fromUtf8(row.clearHint), content);
        const HotKeyAction action = row.action;
        // The action is captured by value, since the handler outlives this loop. Two empty
        // optionals stand for having no binding of the user's own.
        connect(clear, &QToolButton::clicked, this,
                [this, action] { m_manager.config().setHotKeyBinding(action, std::nullopt, std::nullopt); });
        line->addWidget(clear);
        shortcuts->addLayout(line);
    }
    return shortcuts;
}

QHBoxLayout* SettingsTab::quitRow(QWidget* content)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* quit = new QPushButton(QStringLiteral("Quit Trov"), content);
    connect(quit, &QPushButton::clicked, qApp, &QApplication::quit);
    row->addWidget(quit);
    return row;
}

void SettingsTab::showEvent(QShowEvent* event)
{
    // The config and the login item can change while the tab is hidden, so the controls are loaded
    // again before it appears.
    readState();
    QWidget::showEvent(event);
}

// Loads the stored settings into the controls. The config is the source here, and nothing is
// written back to it.
void SettingsTab::readState()
{
    {
        // Unblocked, a stored limit outside the box's range would be clamped by setValue, saved as
        // the new limit and applied to the history.
        const QSignalBlocker block(m_historyLimit);
        m_historyLimit->setValue(m_manager.config().historyLimit());
    }
    // Set by hand, because the blocked valueChanged signal did not do it.
    m_historyTitle->setText(QStringLiteral("History size: %1 items").arg(m_manager.config().historyLimit()));
    {
        // The login blocker matters most: without it, showing the tab could call
        // LoginItem::setEnabled just because the box was out of date.
        const QSignalBlocker login(m_launchAtLogin);
        const QSignalBlocker text(m_captureText);
        const QSignalBlocker images(m_captureImages);
        const QSignalBlocker files(m_captureFiles);
        m_launchAtLogin->setChecked(LoginItem::isEnabled());
        m_captureText->setChecked(m_manager.config().captureText());
        m_captureImages->setChecked(m_manager.config().captureImages());
        m_captureFiles->setChecked(m_manager.config().captureFiles());
    }
    // These two members are loaded before the refreshes below, which read them and not the config.
    m_excluded = m_manager.config().excludedBundleIDs();
    m_statusIconName = m_manager.config().statusIconName();
    refreshIconButtons();
    refreshDirectPaste();
    rebuildExcludedList();
}

void SettingsTab::refreshIconButtons()
{
    for (QAbstractButton* button : std::as_const(m_iconButtons)) {
        const bool selected = button->objectName() == m_statusIconName;
        const QSignalBlocker block(button);
        // An exclusive group refuses to uncheck its checked button, so the old icon goes off when
        // the new one is checked, in whichever order the loop meets them. The old button may then
        // emit `toggled` with false, which its handler ignores.
        button->setChecked(selected);
        button->setToolTip(selected ? QStringLiteral("Current icon") : QStringLiteral("Use this icon"));
    }
}

void SettingsTab::refreshDirectPaste()
{
    // Asked again on each showing, so the text follows a permission that changed in the meantime.
    if (m_injector.isTrusted()) {
        m_directPasteTitle->setText(QStringLiteral("Direct paste: enabled"));
        m_directPasteCaption->setText(
            QStringLiteral("Picking an item from the paste menu pastes it straight into the active app."));
    } else {
        m_directPasteTitle->setText(QStringLiteral("Direct paste: needs permission"));
        m_directPasteCaption->setText(QStringLiteral(
            "This X server does not allow synthesised key presses (XTEST), so picked items are only copied."));
    }
}

// Empties the layout and builds one row per entry of m_excluded, also linking the rows into the
// Tab order. It reads m_excluded alone, so callers update that first.
void SettingsTab::rebuildExcludedList()
{
    // takeAt hands over ownership of the item, so it must be deleted here. The widgets belong to
    // their parent widget and not to the row, and deleting the layouts alone would leave them on
    // screen.
    while (QLayoutItem* child = m_excludedLayout->takeAt(0)) {
        if (QLayout* row = child->layout()) {
            while (QLayoutItem* inner = row->takeAt(0)) {
                if (QWidget* widget = inner->widget()) {
                    // Deletion is deferred because this can run inside the clicked signal of the
                    // very button being removed. Hiding it first keeps the old row from showing
                    // until the event loop gets to it.
                    widget->hide();
                    widget->deleteLater();
                }
                delete inner;
            }
        }
        delete child;
    }
    // Start of the Tab chain: the Files box, then the remove buttons from top to bottom, then Add
    // App.
    QWidget* previous = m_captureFiles;
    for (const QString& id : std::as_const(m_excluded)) {
        // An id that matches no installed application, such as one uninstalled since, is shown as
        // it is and without an icon, so it can still be removed.
        const auto app = InstalledApps::find(id);
        const QString name = app ? app->name : id;
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        const QIcon icon = app ? QIcon::fromTheme(app->iconName) : QIcon();
        if (!icon.isNull()) {
            auto* iconLabel = new QLabel(this);
            iconLabel->setPixmap(icon.pixmap(16, 16));
            row->addWidget(iconLabel);
        }
        auto* label = new QLabel(name, this);
        label->setObjectName(QStringLiteral("excluded:") + id);
        row->addWidget(label);
        row->addStretch();
        auto* remove =
            clearButton(QStringLiteral("Stop ignoring ") + name, QStringLiteral("Stop ignoring ") + name, this);
        // The id is copied into the handler. The loop's `id` refers to an element of m_excluded,
        // which the handler is about to change.
        connect(remove, &QToolButton::clicked, this, [this, id] { removeExcludedApp(id); });
        row->addWidget(remove);
        // Rows built later would otherwise come last in the Tab order.
        setTabOrder(previous, remove);
        previous = remove;
        // The row's widgets were created as children of the tab; adding the row to a layout that
        // is already in place moves them to the scrolled content widget.
        m_excludedLayout->addLayout(row);
    }
    // With no ignored applications, `previous` is still the Files box, which then leads directly
    // to Add App.
    setTabOrder(previous, m_addApp);
}

void SettingsTab::addExcludedApp()
{
    const QString id = m_pickApp ? m_pickApp() : QString();
    // An empty id means the picker was cancelled or there is none. An application already listed
    // is skipped, so it never gets a second row from here.
    if (id.isEmpty() || m_excluded.contains(id)) return;
    m_excluded.append(id);
    // The whole list is stored, not just the addition, and it is saved before the rows are rebuilt
    // from the same member.
    m_manager.config().setExcludedBundleIDs(m_excluded);
    rebuildExcludedList();
}

void SettingsTab::removeExcludedApp(const QString& id)
{
    // `id` is the copy held by the button's handler, not the list's own element, so it stays valid
    // while the list shrinks. The button is deleted later, which keeps that handler alive through
    // the rebuild.
    m_excluded.removeAll(id);
    m_manager.config().setExcludedBundleIDs(m_excluded);
    rebuildExcludedList();
}
