/*
 * Translates hotkeys between macOS key codes with Carbon modifier bits and X11 keysyms with X
 * modifier masks. One table, built on first use, holds the key pairs; its inverse is derived from
 * it, so both directions agree. Qt keys are first turned into keysyms and then looked up in that
 * inverse. Keys outside the table give an empty optional, while modifier bits without a
 * counterpart are dropped.
 */
#include "MacKeyCodes.h"

#include "QuorrelCore/HotKeyAction.h"

#include <QHash>

namespace {

// X keysym values (X11/keysymdef.h): Latin-1 keys are their character codes.
constexpr quint32 xkReturn = 0xff0d, xkTab = 0xff09, xkBackSpace = 0xff08, xkEscape = 0xff1b, xkF1 = 0xffbe;
// Mod1 and Mod4 are only numbered slots in X; by the usual mapping they carry Alt and Super.
constexpr quint16 xShiftMask = 1 << 0, xControlMask = 1 << 2, xMod1Mask = 1 << 3, xMod4Mask = 1 << 6;

const QHash<quint32, quint32>& macToKeySym()
{
    static const QHash<quint32, quint32> table = [] {
        QHash<quint32, quint32> t{
            {0, 'a'},       {1, 's'},    {2, 'd'},          {3, 'f'},       {4, 'h'},  {5, 'g'},   {6, 'z'},  {7, 'x'},
            {8, 'c'},       {9, 'v'},    {11, 'b'},         {12, 'q'},      {13, 'w'}, {14, 'e'},  {15, 'r'}, {16, 'y'},
            {17, 't'},      {18, '1'},   {19, '2'},         {20, '3'},      {21, '4'}, {22, '6'},  {23, '5'}, {24, '='},
            {25, '9'},      {26, '7'},   {27, '-'},         {28, '8'},      {29, '0'}, {30, ']'},  {31, 'o'}, {32, 'u'},
            {33, '['},      {34, 'i'},   {35, 'p'},         {37, 'l'},      {38, 'j'}, {39, '\''}, {40, 'k'}, {41, ';'},
            {42, '\\'},     {43, ','},   {44, '/'},         {45, 'n'},      {46, 'm'}, {47, '.'},  {49, ' '}, {50, '`'},
            {36, xkReturn}, {48, xkTab}, {51, xkBackSpace}, {53, xkEscape},
        };
        // F1..F12 by their macOS codes.
        const quint32 functionKeys[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
        // X numbers the function keys consecutively, macOS does not: n = 4 pairs code 96 with xkF1
        // + 4, which is F5.
        for (quint32 n = 0; n < 12; ++n) t.insert(functionKeys[n], xkF1 + n);
        return t;
    }();
    return table;
}

} // namespace

// Code 0 is a real key ('a'), so a missing key has to be nullopt and not zero.
std::optional<quint32> MacKeyCodes::keySym(quint32 macKeyCode)
{
    const auto& table = macToKeySym();
    const auto found = table.constFind(macKeyCode);
    if (found == table.constEnd()) return std::nullopt;
    return *found;
}

std::optional<quint32> MacKeyCodes::fromKeySym(quint32 keySym)
{
    // The table holds lowercase letters only, so 'A' (0x41) becomes 'a' (0x61) and finds code 0.
    if (keySym >= 'A' && keySym <= 'Z') keySym += 'a' - 'A';
    static const QHash<quint32, quint32> reverse = [] {
        QHash<quint32, quint32> r;
        const auto& table = macToKeySym();
        // Keysyms in the table must stay unique: with a duplicate, the hash's iteration order
        // would decide which code survives.
        for (auto it = table.constBegin(); it != table.constEnd(); ++it) r.insert(it.value(), it.key());
        return r;
    }();
    const auto found = reverse.constFind(keySym);
    if (found == reverse.constEnd()) return std::nullopt;
    return *found;
}

std::optional<quint32> MacKeyCodes::fromQtKey(int qtKey)
{
    // Qt's printable keys equal their ASCII codes, with letters in uppercase, which fromKeySym
    // folds. Shifted symbols such as '!' have no entry and give nullopt.
    if (qtKey >= 0x20 && qtKey <= 0x7e) return fromKeySym(quint32(qtKey));
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) return fromKeySym(xkF1 + quint32(qtKey - Qt::Key_F1));
    switch (qtKey) {
    case Qt::Key_Return:
    // Keypad Enter shares code 36 with Return, so the two can't be told apart afterwards.
    case Qt::Key_Enter: return fromKeySym(xkReturn);
    case Qt::Key_Tab: return fromKeySym(xkTab);
    case Qt::Key_Backspace: return fromKeySym(xkBackSpace);
    case Qt::Key_Escape: return fromKeySym(xkEscape);
    default: return std::nullopt;
    }
}

// Command plus Shift gives 0x40 | 0x01 = 0x41.
quint16 MacKeyCodes::xModifiers(quint32 carbon)
{
    quint16 mask = 0;
    if (carbon & carbonCommandModifier) mask |= xMod4Mask;
    if (carbon & carbonControlModifier) mask |= xControlMask;
    if (carbon & carbonOptionModifier) mask |= xMod1Mask;
    if (carbon & carbonShiftModifier) mask |= xShiftMask;
    return mask;
}

// Meta becomes Command, which xModifiers turns into Mod4. The keypad flag and other modifiers are
// ignored.
quint32 MacKeyCodes::carbonModifiers(Qt::KeyboardModifiers modifiers)
{
    quint32 mask = 0;
    if (modifiers & Qt::MetaModifier) mask |= carbonCommandModifier;
    if (modifiers & Qt::ControlModifier) mask |= carbonControlModifier;
    if (modifiers & Qt::AltModifier) mask |= carbonOptionModifier;
    if (modifiers & Qt::ShiftModifier) mask |= carbonShiftModifier;
    return mask;
}
