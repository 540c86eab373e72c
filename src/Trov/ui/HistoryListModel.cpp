/*
 * Flattens the filtered history into header and item rows and keeps that list in step with the
 * store. A store or query change leads to refresh, which builds the wanted rows with rowsFor and
 * edits the current ones into them step by step. The row keys carry identity through this: equal
 * keys mean the same row, even if its contents differ. Drawing feeds back as well, since reading a
 * decoration may start a decode whose end is announced for the rows showing that path.
 */
#include "HistoryListModel.h"

#include "history/HistoryStore.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QRegularExpression>

namespace {

// Keys of the two header rows; random item ids are version 4 UUIDs and never take these values.
constexpr QUuid pinnedHeaderKey{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr QUuid recentHeaderKey{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

} // namespace

QString HistoryListModel::kindDescription(const HistoryItem& item)
{
    switch (item.kind) {
    case HistoryItemKind::text: return QStringLiteral("Text");
    case HistoryItemKind::image: {
        // Turns the stored "Image 120x80" into "Image 120×80"; any other text gives plain "Image".
        // The expression is static, so it is compiled once.
        static const QRegularExpression size(QStringLiteral("^Image (\\d+)x(\\d+)$"));
        const QRegularExpressionMatch match = size.match(item.text);
        return match.hasMatch() ? QStringLiteral("Image %1×%2").arg(match.captured(1), match.captured(2))
                                : QStringLiteral("Image");
    }
    case HistoryItemKind::file: return QStringLiteral("File ") + QFileInfo(item.text).fileName();
    }
    return {};
}

// rowsFor reads m_query, which works here because m_query is declared before m_rows and so is
// already constructed. Keep that order of the members.
HistoryListModel::HistoryListModel(HistoryStore& history, std::function<QString()> thisDevice, QObject* parent)
    : QAbstractListModel(parent)
    , m_history(history)
    , m_thisDevice(std::move(thisDevice))
    , m_rows(rowsFor(history.items()))
    , m_thumbnails(glyphSide)
{
    connect(&m_history, &HistoryStore::itemsChanged, this, &HistoryListModel::refresh);
    connect(&m_thumbnails, &ThumbnailCache::decoded, this, &HistoryListModel::thumbnailDecoded);
}

// A flat list has no children, so any valid parent has zero rows.
int HistoryListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

Qt::ItemFlags HistoryListModel::flags(const QModelIndex& index) const
{
    // Without flags a header can be neither selected nor clicked as an item.
    if (!index.isValid() || isHeader(index.row())) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
    const Row& row = m_rows[index.row()];
    // These two roles are answered before the header check because both sorts of row have them.
    // The remaining roles give a header nothing but its text.
    if (role == IsHeaderRole) return !row.header.isEmpty();
    if (role == TopGapRole) return row.topGap;
    if (!row.header.isEmpty()) {
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return row.header;
        return {};
    }
    const HistoryItem& item = row.item;
    switch (role) {
    case Qt::DisplayRole: return menuTitle(item, 50);
    case Qt::ToolTipRole: return item.text;
    case Qt::AccessibleTextRole: {
        // An image's title already is its kind and size.
        QStringList parts;
        if (item.kind != HistoryItemKind::image) parts << menuTitle(item, 50);
        parts << kindDescription(item);
        if (item.isPinned) parts << QStringLiteral("Pinned");
        return parts.join(QStringLiteral(", "));
    }
    case Qt::DecorationRole: {
        if (item.kind != HistoryItemKind::image || !item.imageFileName) return {};
        // The cache works by file path, the same value thumbnailDecoded later compares to find the
        // rows to repaint.
        const QPixmap pixmap = m_thumbnails.thumbnail(m_history.imagePath(item));
        return pixmap.isNull() ? QVariant() : QVariant(pixmap);
    }
    case ItemRole: return QVariant::fromValue(item);
    case DetailRole: {
        // Computed at each read, so a repaint shows the current age without any change to the row.
        QString detail = relativeHistoryTime(item.createdAt, QDateTime::currentDateTimeUtc());
        if (item.sourceDevice != m_thisDevice()) detail += QStringLiteral("   from ") + item.sourceDevice;
        return detail;
    }
    default: return {};
    }
}

void HistoryListModel::thumbnailDecoded(const QString& path)
{
    // The search goes through all rows instead of keeping a row number from the request, as rows
    // may have moved during the decode. It does not stop at the first match, so rows sharing a
    // file are all updated.
    for (int row = 0; row < m_rows.size(); ++row) {
        if (m_rows[row].item.imageFileName && m_history.imagePath(m_rows[row].item) == path) {
            const QModelIndex changed = index(row);
            Q_EMIT dataChanged(changed, changed, {Qt::DecorationRole});
        }
    }
}

void HistoryListModel::setQuery(const QString& query)
{
    if (query == m_query) return;
    m_query = query;
    refresh();
}

bool HistoryListModel::isHeader(int row) const
{
    return row >= 0 && row < m_rows.size() && !m_rows[row].header.isEmpty();
}

HistoryItem HistoryListModel::item(int row) const
{
    // A row out of range gives a default item, and so does a header, whose item was left unset.
    // Callers that act on the result check isHeader first.
    return row >= 0 && row < m_rows.size() ? m_rows[row].item : HistoryItem();
}

QStringList HistoryListModel::sectionHeaders() const
{
    QStringList headers;
    for (const Row& row : m_rows) {
        if (!row.header.isEmpty()) headers << row.header;
    }
    return headers;
}

QModelIndexList HistoryListModel::itemIndexes() const
{
    QModelIndexList indexes;
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].header.isEmpty()) indexes << index(i);
    }
    return indexes;
}

// An empty section gets no header, so a query without matches leaves an empty list.
QList<HistoryListModel::Row> HistoryListModel::rowsFor(const HistoryList& items) const
{
    const PinnedPartition parts = pinnedPartition(filterHistoryItems(items, m_query));
    QList<Row> rows;
    rows.reserve(parts.pinned.size() + parts.recent.size() + 2);
    const auto add = [&](Row row) {
        // The gap adds to what the row brought along. The first row gets 0, later ones 6, and a
        // "Recent" header below pinned items 6 + 6 = 12.
        row.topGap += rows.isEmpty() ? 0 : rowSpacing;
        rows.append(std::move(row));
    };
    if (!parts.pinned.isEmpty()) {
        add({.key = pinnedHeaderKey, .header = QStringLiteral("Pinned")});
        for (const HistoryItem& item : parts.pinned) add({.key = item.id, .item = item});
    }
    if (!parts.recent.isEmpty()) {
        // Recent keeps a little more distance from the pinned items above it.
        add({.key = recentHeaderKey,
             .header = QStringLiteral("Recent"),
             .topGap = parts.pinned.isEmpty() ? 0 : rowSpacing});
        for (const HistoryItem& item : parts.recent) add({.key = item.id, .item = item});
    }
    return rows;
}

// Works from the end so that a removal does not shift the rows still to be checked. Neighbours go
// in one signal: for rows A, B, C, D of which A and D stay, C is found first, first moves back to
// B, and rows 1 to 2 are removed together.
void HistoryListModel::removeRowsMissingFrom(const QList<Row>& next)
{
    QSet<QUuid> kept;
    kept.reserve(next.size());
    for (const Row& row : next) kept.insert(row.key);
    for (int last = int(m_rows.size()) - 1; last >= 0; --last) {
        if (kept.contains(m_rows[last].key)) continue;
        int first = last;
        while (first > 0 && !kept.contains(m_rows[first - 1].key)) --first;
        beginRemoveRows({}, first, last);
        m_rows.remove(first, last - first + 1);
        endRemoveRows();
        last = first;
    }
}

// After step i, rows 0 to i equal the first i + 1 wanted rows. Pinning C in Pinned, A, Recent, B,
// C gives Pinned, C, A, Recent, B: C is moved from 4 to 1 and the rest then match by key. Each
// edit sits between its begin and end calls, which views need to keep persistent indexes and
// selection right.
void HistoryListModel::refresh()
{
    const QList<Row> next = rowsFor(m_history.items());
    removeRowsMissingFrom(next);
    // Every remaining row also appears in `next`: walk it, moving rows up or inserting new ones.
    QSet<QUuid> present;
    present.reserve(m_rows.size());
    for (const Row& row : std::as_const(m_rows)) present.insert(row.key);
    for (int i = 0; i < next.size(); ++i) {
        if (i < m_rows.size() && m_rows[i].key == next[i].key) {
            // The same row with new contents, such as the "Recent" header whose gap grows from 0
            // to 12 when a pinned section appears above it.
            if (!(m_rows[i] == next[i])) {
                m_rows[i] = next[i];
                Q_EMIT dataChanged(index(i), index(i));
            }
            continue;
        }
        if (present.contains(next[i].key)) {
            // Rows before i are already settled and row i has another key, so the wanted one is
            // further down. The loop has no bound of its own: it relies on present naming just
            // rows still in the list and on keys being unique.
            int from = i + 1;
            while (m_rows[from].key != next[i].key) ++from;
            beginMoveRows({}, from, from, {}, i);
            m_rows.move(from, i);
            endMoveRows();
            if (!(m_rows[i] == next[i])) {
                m_rows[i] = next[i];
                Q_EMIT dataChanged(index(i), index(i));
            }
            continue;
        }
        // Collects the run of new rows so that the view gets one insertion for all of them.
        // present needs no update, since a unique key does not come up again.
        int end = i + 1;
        while (end < next.size() && !present.contains(next[end].key)) ++end;
        beginInsertRows({}, i, end - 1);
        for (int k = i; k < end; ++k) m_rows.insert(k, next[k]);
        endInsertRows();
        // The loop's own increment then continues at end, the first row after the insertion.
        i = end - 1;
    }
}
