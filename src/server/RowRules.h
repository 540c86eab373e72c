#pragma once

#include "Principal.h"
#include "Tables.h"

#include <QVariantMap>
#include <optional>

// Row-level access of the exposed tables: a signed-in user reaches only rows
// whose user_id is theirs (for devices: all of their own devices, any of which
// they may update); the service role bypasses the rules; the anonymous role
// holds no grants at all.
namespace RowRules {

bool hasPrivilege(const Table& table, const Principal& who, TableAction action);

// The user id every visible row must carry, or nullopt when every row is visible.
std::optional<QString> requiredOwner(const Table& table, const Principal& who);

// USING: may `who` see (and so update or delete) this stored row?
bool canSee(const Table& table, const Principal& who, const QVariantMap& row);

// WITH CHECK: may `who` write this new row?
bool passesCheck(const Table& table, const Principal& who, const QVariantMap& row);

// Private realtime topics: "clipboard:<uid>" belongs to that user alone.
// Public topics are open to every valid token.
bool canJoinTopic(const QString& subTopic, bool isPrivate, const Principal& who);

// Storage objects: the first folder of the object name is the owner's id.
bool canReachObject(const QString& bucket, const QString& name, const Principal& who);

} // namespace RowRules
