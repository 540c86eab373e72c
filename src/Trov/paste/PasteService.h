#pragma once

#include "QuorrelCore/HistoryItem.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class Clipboard;
class KeyInjector;

// Puts history items back on the clipboard and pastes them into the application in front.
namespace PasteService {

inline const QString needsAccessibilityMessage = QStringLiteral("Grant Accessibility to paste — item copied");

// Replaces the clipboard content with the item: plain text, the decoded image (nothing when
// the bytes do not decode), or a file URL.
void applyToPasteboard(Clipboard& clipboard, const HistoryItem& item, const std::optional<QByteArray>& imageData);

// Posts the paste keystroke 50 ms from now (the menu has closed and focus is back by then),
// or reports that synthesised keys are unavailable.
void synthesizePaste(KeyInjector& injector, const std::function<void(const QString&)>& onNeedsAccessibility = {});

} // namespace PasteService
