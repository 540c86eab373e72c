#pragma once

#include "Database.h"

#include <QString>
#include <QVariant>
#include <optional>

// Accounts, sessions, refresh tokens, mailed codes and PKCE flow states. Every change that
// must agree with another happens in one transaction.
class AuthStore {
public:
    struct User {
        QString id;
        QString email;
        QString provider;
        std::optional<qint64> emailConfirmedAt;
        std::optional<qint64> confirmationSentAt;
        std::optional<qint64> lastSignInAt;
        qint64 createdAt = 0;
        qint64 updatedAt = 0;
    };
    struct Code {
        QString userId;
        QString kind; // "signup" or "magiclink"
        QString otp;
        QString tokenHash; // "pkce_" + hash for a PKCE link
        QString challenge;
        QString method;
        qint64 createdAt = 0;
        int attempts = 0;
    };
    struct Flow {
        QString userId;
        QString challenge;
        QString method;
        QString provider;
        qint64 createdAt = 0;
    };
    struct RefreshToken {
        QString sessionId;
        QString userId;
        std::optional<qint64> revokedAt;
        QString child;
    };
    struct Session {
        QString id;
        QString refreshToken;
    };
    struct Account {
        QString id;
        bool created = false;
    };
    enum class SignOutScope { Global, Local, Others };

    explicit AuthStore(Database& database);

    StoreResult<std::optional<User>> user(const QString& id);
    StoreResult<std::optional<User>> userByEmail(const QString& email);
    StoreResult<Account> findOrCreateUser(const QString& email, const QString& provider);
    StoreStatus noteMailSent(const QString& userId, qint64 at);

    // Replaces the user's mailed code.
    StoreStatus storeCode(const Code& code);
    StoreResult<std::optional<Code>> codeByHash(const QStringList& hashes);
    StoreResult<std::optional<Code>> codeByEmail(const QString& email);
    // A wrong guess: counted, and the code ends once `limit` guesses were wrong.
    StoreStatus countWrongGuess(const QString& userId, int attempts, int limit);

    // Uses up the user's code (`tokenHash`) and opens a session, at once; nullopt when another
    // request used the code first.
    StoreResult<std::optional<Session>> redeemCode(const QString& userId, const QString& tokenHash);
    // Uses up a PKCE link and leaves a flow state for the code exchange; the new auth code.
    StoreResult<std::optional<QString>> redeemCodeForFlow(const QString& userId, const QString& tokenHash,
                                                          const QString& challenge, const QString& method);
    // A flow state for the provider stand-in; the new auth code.
    StoreResult<QString> startFlow(const QString& userId, const QString& challenge, const QString& method,
                                   const QString& provider);
    StoreResult<std::optional<Flow>> flow(const QString& authCode);
    // Uses up a flow state and opens a session; nullopt when it was used first.
    StoreResult<std::optional<Session>> redeemFlow(const QString& authCode, const QString& userId);
    StoreResult<Session> openSession(const QString& userId);

    StoreResult<bool> sessionExists(const QString& sessionId);
    StoreResult<std::optional<RefreshToken>> refreshToken(const QString& token);
    StoreResult<bool> isActive(const QString& token);
    // Retires the token for a successor; nullopt when it was retired meanwhile.
    StoreResult<std::optional<QString>> rotate(const QString& token, const QString& sessionId, const QString& userId);
    // Ends the session (a reused refresh token revokes its family).
    StoreStatus endSession(const QString& sessionId);
    StoreStatus signOut(SignOutScope scope, const QString& userId, const QString& sessionId);

    // Deletes the account and everything of it; the ids of its stored objects, whose files
    // the caller removes once this returned.
    StoreResult<QStringList> deleteAccount(const QString& userId, const QString& objectBucket);

private:
    StoreResult<std::optional<User>> userWhere(const QString& column, const QString& value);
    StoreStatus markSignedIn(const QString& userId);
    StoreResult<QString> insertRefreshToken(const QString& sessionId, const QString& userId);
    StoreResult<Session> insertSession(const QString& userId);
    StoreResult<QString> insertFlow(const QString& userId, const QString& challenge, const QString& method,
                                    const QString& provider);

    Database& m_db;
};
