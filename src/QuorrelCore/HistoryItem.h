#pragma once

#include "TrovCore/Expected.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <QUuid>

#include <optional>
#include <utility>

enum class HistoryItemKind { text, image, file };

QString historyItemKindName(HistoryItemKind kind);
std::optional<HistoryItemKind> historyItemKindFromName(const QString& name);

// One entry of the clipboard history. Value type, compared field by field.
struct HistoryItem {
    QUuid id;
    HistoryItemKind kind = HistoryItemKind::text;
    QString text;
    std::optional<QString> imageFileName;
    QString sourceDevice;
    QDateTime createdAt;
    std::optional<QString> contentHash;
    bool isPinned = false;

    bool operator==(const HistoryItem& other) const;

    // Same kind and the same content key (hash for images, text otherwise), compared
    // under canonical equivalence.
    bool holdsSameContent(const HistoryItem& other) const;

    QJsonObject toJson() const;
    // Fails (nullopt) when a required key is missing or mistyped, or the kind is unknown.
    static std::optional<HistoryItem> fromJson(const QJsonObject& object);
};

using HistoryList = QList<HistoryItem>;

// The history file's bytes: a compact JSON array of toJson() objects, written directly
// because the history is rewritten on every change.
QByteArray encodeHistoryList(const HistoryList& items);
// Reads the history file's bytes: all items, or why the file cannot be used.
Expected<HistoryList, QString> decodeHistoryList(const QByteArray& bytes);

struct PinnedPartition {
    HistoryList pinned;
    HistoryList recent;
};

struct MenuSections {
    HistoryList inlineItems;
    QList<HistoryList> groups;
};

PinnedPartition pinnedPartition(const HistoryList& items);
HistoryList insertingHistoryItem(const HistoryItem& item, const HistoryList& into, int limit);
HistoryList applyingHistoryLimit(const HistoryList& items, int limit);
HistoryList togglingPinned(const QUuid& id, const HistoryList& in);
HistoryList filterHistoryItems(const HistoryList& items, const QString& query, const QLocale& locale = QLocale());
MenuSections menuSections(const HistoryList& items, int inlineCount, int groupSize);
QString menuTitle(const HistoryItem& item, int maxLength);
QString relativeHistoryTime(const QDateTime& from, const QDateTime& now, const QLocale& locale = QLocale(),
                            const QTimeZone& zone = QTimeZone::systemTimeZone());

// Helpers shared by the history code and its callers.
QString canonicalUpperUuid(const QUuid& id);
int userPerceivedLength(const QString& text);
QString userPerceivedPrefix(const QString& text, int count);
bool containsIgnoringCase(const QString& haystack, const QString& needle, const QLocale& locale);
