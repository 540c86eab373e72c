#pragma once

#include "QuorrelCore/HistoryItem.h"

#include <QObject>
#include <QSize>

#include <functional>
#include <memory>

class Config;
class HistoryWriter;
class QMimeData;

// Owns the clipboard history: the list, history.json and the folder of PNG files that image
// items name. Every change is handed to a background writer at once; the list here is always
// the current one. Main thread only.
class HistoryStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(HistoryList items READ items NOTIFY itemsChanged)
public:
    using Clock = std::function<QDateTime()>;

    // `config` gives the history size at the moment of each insertion.
    explicit HistoryStore(const Config& config, QObject* parent = nullptr);
    HistoryStore(const Config& config, const QString& directory, Clock clock, QObject* parent = nullptr);
    ~HistoryStore() override;

    const HistoryList& items() const { return m_items; }
    // Assigns a new list (pin toggles, limit changes); the caller persists afterwards.
    void setItems(const HistoryList& items);

    void recordText(const QString& text, const QString& source);
    void recordImage(const QByteArray& png, QSizeF size, const QString& source);
    void recordFile(const QString& path, const QString& source);
    void remove(const QUuid& id);
    void clear();
    // Drops unpinned items only; pinned items and their images stay.
    void clearUnpinned();
    // Hands the current list to the writer.
    void persist();
    // Returns once every change so far is on the disk.
    void waitForWrites() const;

    QString directory() const { return m_directory; }
    QString historyFile() const;
    QString imagesDirectory() const;
    QString imagePath(const HistoryItem& item) const;

    // True when the clipboard content is marked concealed or transient by its owner.
    static bool shouldIgnorePasteboard(const QMimeData* data);
    // The same with the content's format list already at hand.
    static bool shouldIgnorePasteboard(const QMimeData* data, const QStringList& formats);

Q_SIGNALS:
    void itemsChanged();

private:
    void ensureFolders();
    void load();
    void insert(const HistoryItem& item);
    // Deletes image files that no item names.
    void pruneOrphanedImages();

    const Config& m_config;
    QString m_directory;
    Clock m_clock;
    HistoryList m_items;
    std::unique_ptr<HistoryWriter> m_writer;
    // history.json could not be decoded at load: it is kept aside before the first overwrite.
    bool m_keepUnreadableFile = false;
};

Q_DECLARE_METATYPE(HistoryList)
