/*
 * Turns the next accepted key press into the stored shortcut of one action. start() installs the
 * object as an application-wide event filter, eventFilter() translates key presses into stored key
 * codes, and handle() lets ShortcutRecorderRules choose between cancelling, waiting on and saving.
 * Cancelling and saving both remove the filter, end the recording state and refresh the shown
 * text.
 */
#include "ShortcutRecorderController.h"

#include "settings/Config.h"
#include "QuorrelCore/ShortcutRecorderRules.h"
#include "platform/x11/MacKeyCodes.h"
#include "platform/x11/X11KeyboardLayout.h"

#include <QCoreApplication>
#include <QKeyEvent>

ShortcutRecorderController::ShortcutRecorderController(Config& config, HotKeyAction action, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_action(action)
    , m_displayText(displayText(action))
{
}

ShortcutRecorderController::~ShortcutRecorderController() { removeMonitor(); }

QString ShortcutRecorderController::displayText(HotKeyAction action) const
{
    const auto binding = m_config.hotKeyBinding(action);
    return binding ? shortcutLinuxDisplayString(binding->keyCode, binding->modifiers) : QStringLiteral("Record…");
}

void ShortcutRecorderController::refreshDisplayText()
{
    const QString text = displayText(m_action);
    if (text == m_displayText) return;
    m_displayText = text;
    Q_EMIT displayTextChanged(text);
}

void ShortcutRecorderController::setRecording(bool recording)
{
    if (m_isRecording == recording) return;
    m_isRecording = recording;
    Q_EMIT isRecordingChanged(recording);
}

void ShortcutRecorderController::start()
{
    setRecording(true);
    // Clears m_monitorInstalled first, so a second start() while recording goes through a clean
    // remove and install.
    removeMonitor();
    QCoreApplication::instance()->installEventFilter(this);
    m_monitorInstalled = true;
}

void ShortcutRecorderController::cancel()
{
    removeMonitor();
    setRecording(false);
    refreshDisplayText();
}

void ShortcutRecorderController::removeMonitor()
{
    if (!m_monitorInstalled) return;
    // The destructor also comes through here, possibly when no application object exists any more.
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
    m_monitorInstalled = false;
}

void ShortcutRecorderController::handle(quint32 keyCode, quint32 modifiers)
{
    const auto decision = ShortcutRecorderRules::decide(keyCode, modifiers);
    if (std::holds_alternative<ShortcutRecorderRules::Cancel>(decision)) return cancel();
    // Ignore leaves filter and recording state untouched, so the next key press gets its own
    // decision.
    if (std::holds_alternative<ShortcutRecorderRules::Ignore>(decision)) return;
    const auto binding = std::get<HotKeyBinding>(decision);
    m_config.setHotKeyBinding(m_action, binding.keyCode, binding.modifiers);
    removeMonitor();
    setRecording(false);
    refreshDisplayText();
}

bool ShortcutRecorderController::eventFilter(QObject* watched, QEvent* event)
{
    // Swallowed without a decision: one key stroke also produces these events, and only its
    // KeyPress may reach handle().
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyRelease) return true;
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // The unshifted symbol of the physical key when the X key code is known ("1", not "!").
    std::optional<quint32> keyCode = X11KeyboardLayout::macKeyCode(key->nativeScanCode());
    if (!keyCode) keyCode = MacKeyCodes::fromQtKey(key->key());
    // A key that neither lookup knows is still swallowed, and recording goes on.
    if (keyCode) handle(*keyCode, MacKeyCodes::carbonModifiers(key->modifiers()));
    return true;
}
