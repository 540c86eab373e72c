/*
 * Answers access questions from the caller's role, the table's grants and the row handed in,
 * without touching the database. canSee() builds on hasPrivilege() and requiredOwner(), while
 * passesCheck() looks at ownership alone, so the grant for a write has to be tested separately.
 */
#include "RowRules.h"

namespace RowRules {

static const QString ownerColumn = QStringLiteral("user_id");

bool hasPrivilege(const Table& table, const Principal& who, TableAction action)
{
    if (who.isService()) return true;
    if (who.role != Principal::Role::Authenticated) return false;
    return table.userGrants.contains(action);
}

std::optional<QString> requiredOwner(const Table& table, const Principal& who)
{
    if (who.isService() || !table.column(ownerColumn)) return std::nullopt;
    return who.userId.toLower();
}

bool canSee(const Table& table, const Principal& who, const QVariantMap& row)
{
    if (!hasPrivilege(table, who, TableAction::Select)) return false;
    const auto owner = requiredOwner(table, who);
    // Without the empty test, a caller with no user id would match a row whose user_id is null,
    // since both read as an empty string.
    return !owner || (!owner->isEmpty() && row.value(ownerColumn).toString() == *owner);
}

bool passesCheck(const Table& table, const Principal& who, const QVariantMap& row)
{
    const auto owner = requiredOwner(table, who);
    return !owner || (!owner->isEmpty() && row.value(ownerColumn).toString() == *owner);
}

bool canJoinTopic(const QString& subTopic, bool isPrivate, const Principal& who)
{
    if (!isPrivate || who.isService()) return true;
    if (!who.isUser()) return false;
    return subTopic == QStringLiteral("clipboard:") + who.userId.toLower();
}

bool canReachObject(const QString& bucket, const QString& name, const Principal& who)
{
    if (bucket != QLatin1String("clipboard-files")) return false;
    if (who.isService()) return true;
    if (!who.isUser()) return false;
    const qsizetype slash = name.indexOf(QLatin1Char('/'));
    // "ab12/clip.png" yields "ab12"; a name with no slash, or one starting with a slash, has no
    // owner folder and is refused.
    return slash > 0 && name.left(slash) == who.userId.toLower();
}

} // namespace RowRules
