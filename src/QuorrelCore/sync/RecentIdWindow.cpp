/*
 * Remembers a limited number of ids, dropping those at the back first.
 */
#include "RecentIdWindow.h"

bool RecentIdWindow::alreadySynced(const std::optional<QUuid>& id)
{
    if (!id) return false;
    // A repeated id keeps its place; being seen again doesn't extend its stay.
    if (m_ids.contains(*id)) return true;
    pushFront(*id);
    return false;
}

void RecentIdWindow::seed(const QList<QUuid>& newestFirst)
{
    for (const QUuid& id : newestFirst) {
        if (!m_ids.contains(id)) pushFront(id);
    }
}

void RecentIdWindow::pushFront(const QUuid& id)
{
    m_ids.prepend(id);
    while (m_ids.size() > m_capacity) m_ids.removeLast();
}
