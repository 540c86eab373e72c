#pragma once

#include "QuorrelCore/HistoryItem.h"

#include <QString>
#include <QStringList>

#include <optional>

// What the capture loop may take, read afresh from the settings for every check.
struct CaptureSettings {
    bool text = true;
    bool images = true;
    bool files = true;
    QStringList excludedBundleIDs;

    bool operator==(const CaptureSettings&) const = default;
};

// False when the active application is excluded (compared ignoring case) or the kind is
// switched off. An unknown active application is never excluded.
bool shouldCaptureClipboard(HistoryItemKind kind, const std::optional<QString>& frontmostBundleID,
                            const CaptureSettings& settings);
