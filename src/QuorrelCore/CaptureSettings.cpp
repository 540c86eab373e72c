/*
 * Decides whether a clipboard item may be taken. The exclusion list comes first, so an excluded
 * application blocks every kind, whatever the switches say.
 */
#include "CaptureSettings.h"

bool shouldCaptureClipboard(HistoryItemKind kind, const std::optional<QString>& frontmostBundleID,
                            const CaptureSettings& settings)
{
    if (frontmostBundleID) {
        for (const QString& excluded : settings.excludedBundleIDs) {
            if (excluded.compare(*frontmostBundleID, Qt::CaseInsensitive) == 0) return false;
        }
    }
    switch (kind) {
    case HistoryItemKind::text: return settings.text;
    case HistoryItemKind::image: return settings.images;
    case HistoryItemKind::file: return settings.files;
    }
    // Reached only by a kind that matches no case above.
    return false;
}
