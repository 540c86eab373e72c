/*
 * Maps shortcut actions to names and numeric event ids and back, and renders a key code with its
 * modifier mask as text in two styles. The id conversions need allHotKeyActions to list the
 * actions in enum order, because one direction uses the enum value and the other an array index.
 * Both display functions test the mask bit by bit and take the key's label from shortcutKeyLabel.
 * The only shared state is lookup tables, built on first use and never changed.
 */
#include "HotKeyAction.h"

#include <QHash>

namespace {

// The labels are fixed, so the active keyboard layout does not influence them. Codes that are
// missing here, such as 10 and 52, get the fallback of shortcutKeyLabel.
const QHash<quint32, QString>& keyLabels()
{
    static const QHash<quint32, QString> labels{
        {0, QStringLiteral("A")},      {1, QStringLiteral("S")},     {2, QStringLiteral("D")},
        {3, QStringLiteral("F")},      {4, QStringLiteral("H")},     {5, QStringLiteral("G")},
        {6, QStringLiteral("Z")},      {7, QStringLiteral("X")},     {8, QStringLiteral("C")},
        {9, QStringLiteral("V")},      {11, QStringLiteral("B")},    {12, QStringLiteral("Q")},
        {13, QStringLiteral("W")},     {14, QStringLiteral("E")},    {15, QStringLiteral("R")},
        {16, QStringLiteral("Y")},     {17, QStringLiteral("T")},    {18, QStringLiteral("1")},
        {19, QStringLiteral("2")},     {20, QStringLiteral("3")},    {21, QStringLiteral("4")},
        {22, QStringLiteral("6")},     {23, QStringLiteral("5")},    {24, QStringLiteral("=")},
        {25, QStringLiteral("9")},     {26, QStringLiteral("7")},    {27, QStringLiteral("-")},
        {28, QStringLiteral("8")},     {29, QStringLiteral("0")},    {30, QStringLiteral("]")},
        {31, QStringLiteral("O")},     {32, QStringLiteral("U")},    {33, QStringLiteral("[")},
        {34, QStringLiteral("I")},     {35, QStringLiteral("P")},    {36, QStringLiteral("⏎")},
        {37, QStringLiteral("L")},     {38, QStringLiteral("J")},    {39, QStringLiteral("'")},
        {40, QStringLiteral("K")},     {41, QStringLiteral(";")},    {42, QStringLiteral("\\")},
        {43, QStringLiteral(",")},     {44, QStringLiteral("/")},    {45, QStringLiteral("N")},
        {46, QStringLiteral("M")},     {47, QStringLiteral(".")},    {48, QStringLiteral("⇥")},
        {49, QStringLiteral("Space")}, {50, QStringLiteral("`")},    {51, QStringLiteral("⌫")},
        {53, QStringLiteral("Esc")},   {96, QStringLiteral("F5")},   {97, QStringLiteral("F6")},
        {98, QStringLiteral("F7")},    {99, QStringLiteral("F3")},   {100, QStringLiteral("F8")},
        {101, QStringLiteral("F9")},   {103, QStringLiteral("F11")}, {109, QStringLiteral("F10")},
        {111, QStringLiteral("F12")},  {118, QStringLiteral("F4")},  {120, QStringLiteral("F2")},
        {122, QStringLiteral("F1")},
    };
    return labels;
}

} // namespace

QString hotKeyActionName(HotKeyAction action)
{
    switch (action) {
    case HotKeyAction::pasteMenu: return QStringLiteral("pasteMenu");
    case HotKeyAction::showMain: return QStringLiteral("showMain");
    case HotKeyAction::clearHistory: return QStringLiteral("clearHistory");
    case HotKeyAction::plainPaste: return QStringLiteral("plainPaste");
    }
    // Reached only by a value outside the enum.
    return {};
}

// Compares with the output of hotKeyActionName, so the two directions cannot drift apart. The
// match is case-sensitive, and an action is found only if allHotKeyActions lists it.
std::optional<HotKeyAction> hotKeyActionFromName(const QString& name)
{
    for (const HotKeyAction action : allHotKeyActions) {
        if (hotKeyActionName(action) == name) return action;
    }
    return std::nullopt;
}

// Gives pasteMenu 1 and plainPaste 4, so 0 never names an action. Reordering the enum changes
// these ids.
quint32 carbonEventID(HotKeyAction action) { return quint32(action) + 1; }

std::optional<HotKeyAction> hotKeyActionFromCarbonEventID(quint32 id)
{
    // Must come before the lookup: an id of 0 would wrap around to a huge index when 1 is
    // subtracted, and 5 would read past the four entries.
    if (id < 1 || id > allHotKeyActions.size()) return std::nullopt;
    return allHotKeyActions[id - 1];
}

QString shortcutKeyLabel(quint32 keyCode)
{
    const auto& labels = keyLabels();
    const auto found = labels.constFind(keyCode);
    // Code 9 gives "V", code 10 gives "Key10".
    return found != labels.constEnd() ? *found : QStringLiteral("Key") + QString::number(keyCode);
}

// The symbols follow the order of these tests, not anything in the mask, and bits outside the four
// masks are ignored. Mask 0x300 with code 9 gives "⇧⌘V".
QString shortcutDisplayString(quint32 keyCode, quint32 modifiers)
{
    QString text;
    if (modifiers & carbonControlModifier) text += QStringLiteral("⌃");
    if (modifiers & carbonOptionModifier) text += QStringLiteral("⌥");
    if (modifiers & carbonShiftModifier) text += QStringLiteral("⇧");
    if (modifiers & carbonCommandModifier) text += QStringLiteral("⌘");
    return text + shortcutKeyLabel(keyCode);
}

QString shortcutLinuxDisplayString(quint32 keyCode, quint32 modifiers)
{
    QStringList parts;
    if (modifiers & carbonControlModifier) parts << QStringLiteral("Ctrl");
    if (modifiers & carbonOptionModifier) parts << QStringLiteral("Alt");
    if (modifiers & carbonShiftModifier) parts << QStringLiteral("Shift");
    if (modifiers & carbonCommandModifier) parts << QStringLiteral("Super");
    // Replaces just the three labels that are symbols in the shared table; other codes fall back
    // to shortcutKeyLabel. Mask 0x300 with code 36 gives "Shift+Super+Enter".
    static const QHash<quint32, QString> linuxNames{
        {36, QStringLiteral("Enter")}, {48, QStringLiteral("Tab")}, {51, QStringLiteral("Backspace")}};
    parts << linuxNames.value(keyCode, shortcutKeyLabel(keyCode));
    return parts.join(u'+');
}
