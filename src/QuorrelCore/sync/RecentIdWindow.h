#pragma once

#include <QList>
#include <QUuid>

#include <optional>

// The ids of entries seen lately (sent, received or found at start), newest first. An entry
// passes the window once: the first road that delivers it applies it, later ones are dropped.
class RecentIdWindow {
public:
    static constexpr qsizetype defaultCapacity = 50;

    explicit RecentIdWindow(qsizetype capacity = defaultCapacity)
        : m_capacity(capacity)
    {
    }

    // True when `id` was seen; otherwise remembers it. An entry without id is never remembered.
    bool alreadySynced(const std::optional<QUuid>& id);
    bool contains(const QUuid& id) const { return m_ids.contains(id); }
    // Ids not yet known go in front, one by one in the given order (the newest rows first).
    void seed(const QList<QUuid>& newestFirst);
    void clear() { m_ids.clear(); }

    const QList<QUuid>& ids() const { return m_ids; }

private:
    void pushFront(const QUuid& id);

    qsizetype m_capacity;
    QList<QUuid> m_ids;
};
