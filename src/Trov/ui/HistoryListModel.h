#pragma once

#include "QuorrelCore/HistoryItem.h"
#include "ui/ThumbnailCache.h"

#include <QAbstractListModel>

#include <functional>

class HistoryStore;

// The History tab's list over the store: a "Pinned" and a "Recent" header row, each followed
// by its items, narrowed by the search query. Every change of the store or the query is
// applied as row insertions, removals, moves and data changes, never as a reset, so a capture
// costs the view one inserted row. Thumbnails are decoded off the main thread when a row is
// first drawn (the row shows without one until then) and kept in a bounded cache.
class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IsHeaderRole = Qt::UserRole + 1,
        ItemRole,   // HistoryItem, item rows only
        DetailRole, // age and, for other devices, "from <device>"
        TopGapRole, // space above the row, in pixels
    };

    HistoryListModel(HistoryStore& history, std::function<QString()> thisDevice, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    void setQuery(const QString& query);
    QString query() const { return m_query; }

    bool isHeader(int row) const;
    HistoryItem item(int row) const;
    QStringList sectionHeaders() const;
    QModelIndexList itemIndexes() const;
    // "Text", "Image 120×80" or "File report.pdf", as read to screen readers.
    static QString kindDescription(const HistoryItem& item);

    static constexpr int glyphSide = 18;
    static constexpr int rowSpacing = 6;

private:
    struct Row {
        QUuid key;
        QString header;
        HistoryItem item;
        int topGap = 0;
        bool operator==(const Row&) const = default;
    };

    QList<Row> rowsFor(const HistoryList& items) const;
    void refresh();
    void removeRowsMissingFrom(const QList<Row>& next);
    void thumbnailDecoded(const QString& path);

    HistoryStore& m_history;
    std::function<QString()> m_thisDevice;
    QString m_query;
    QList<Row> m_rows;
    // Filled as rows are drawn: reading a row's decoration is what starts its decode.
    mutable ThumbnailCache m_thumbnails;
};
