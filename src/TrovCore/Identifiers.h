#pragma once

#include <QString>
#include <QStringView>

// Names that several parts of the system and its peers must spell the same way.
namespace Identifiers {

// The URL scheme of sign-in callbacks and pairing links.
inline constexpr QStringView urlScheme = u"quorrel";
inline constexpr QStringView authCallbackHost = u"auth-callback";
inline const QString authCallbackURL = QStringLiteral("quorrel://auth-callback");

// The Secret Service: one service, one item per account name.
inline constexpr QStringView secretService = u"com.quorrel.mac";
inline const QString authSessionItem = QStringLiteral("auth-session");
inline const QString syncKeyItem = QStringLiteral("sync-key");
inline const QString linkKeyItem = QStringLiteral("link-key");
inline const QString cliSessionItem = QStringLiteral("trov-cli-session");

} // namespace Identifiers
