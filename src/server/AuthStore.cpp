/*
 * Keeps users, mailed codes, flow states, sessions and refresh tokens in SQL tables, through one
 * Database held by reference. Signing in ends a mailed code or a flow state by deleting its row
 * and writes what replaces it in the same transaction. The private insert helpers open no
 * transaction of their own; their public callers do, and leaving early rolls the work back. A
 * database error comes back as a failed result, while a row that is missing or already used up
 * gives an empty optional or false, so callers have to check both levels.
 */
#include "AuthStore.h"

#include "Timestamps.h"

#include <QUuid>
#include <type_traits>
#include <openssl/rand.h>

namespace {

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QString newRefreshTokenText()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString token;
    for (int i = 0; i < 12; ++i) {
        quint32 value = 0;
        RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
        token += QLatin1Char(alphabet[value % 36]);
    }
    return token;
}

// Keeps SQL NULL apart from a stored 0: NULL becomes an empty optional, meaning no time was
// recorded, whereas 0 would still count as a time.
std::optional<qint64> optionalTime(const QVariant& value)
{
    if (value.isNull()) return std::nullopt;
    return value.toLongLong();
}

// Stores an empty text as SQL NULL. readCode turns that NULL back into an empty string, so a code
// without a challenge reads the same after a round trip.
QVariant nullable(const QString& text) { return text.isEmpty() ? QVariant() : QVariant(text); }

template <class T>
StoreResult<T> failed(const QString& error)
{
    return StoreResult<T>::failure(error);
}

// readCode picks these columns by position, from 0 for user_id to 7 for attempts, so the two must
// change together. A query using the list has to give one_time_tokens the alias t.
const QString codeColumns =
    QStringLiteral("t.user_id, t.kind, t.otp, t.token_hash, t.code_challenge, t.challenge_method, t.created_at,"
                   " t.attempts");

// In one transaction: removes the one row `sql` names (a code or flow state being used up),
// then makes what it is exchanged for; nullopt when another request used it up first.
template <class Make>
auto exchange(Database& db, const QString& sql, const QVariantList& values, Make make)
    -> StoreResult<std::optional<typename std::invoke_result_t<Make>::Value>>
{
    using Value = typename std::invoke_result_t<Make>::Value;
    using Outcome = std::optional<Value>;
    // Every return before the commit lets the destructor roll back, so a failure in `make` also
    // brings the consumed row back and the code can be tried again. `make` runs inside this
    // transaction and must not open another, which is why callers pass insertSession or insertFlow
    // and not openSession or startFlow.
    Database::Transaction transaction(db);
    if (!transaction.ok()) return failed<Outcome>(transaction.error());
    auto consumed = db.change(sql, values);
    if (!consumed) return failed<Outcome>(consumed.error());
    // The deleted row count decides the race. If two requests present the same code, the first
    // deletes 1 row and goes on; the second deletes 0 and gets nullopt without running `make`.
    if (consumed.value() != 1) return Outcome();
    auto made = make();
    if (!made) return failed<Outcome>(made.error());
    if (auto committed = transaction.commit(); !committed) return failed<Outcome>(committed.error());
    return Outcome(made.value());
}

AuthStore::Code readCode(const QSqlQuery& query)
{
    return AuthStore::Code{query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                           query.value(3).toString(), query.value(4).toString(), query.value(5).toString(),
                           query.value(6).toLongLong(),  query.value(7).toInt()};
}

} // namespace

AuthStore::AuthStore(Database& database)
    : m_db(database)
{
}

// A column name cannot be a bound value, so it is put into the SQL text: pass only fixed names, as
// user() and userByEmail() do. The value itself is bound. Both columns are unique in the schema,
// so reading one row is enough.
StoreResult<std::optional<AuthStore::User>> AuthStore::userWhere(const QString& column, const QString& value)
{
    auto query = m_db.run(QStringLiteral("SELECT id, email, provider, email_confirmed_at, confirmation_sent_at,"
                                         " last_sign_in_at, created_at, updated_at FROM users WHERE %1 = ?")
                              .arg(column),
                          {value});
    if (!query) return failed<std::optional<User>>(query.error());
    QSqlQuery& q = query.value();
    if (!q.next()) return std::optional<User>();
    // Positions follow the SELECT list above. The three times that may be NULL go through
    // optionalTime; the last two columns are NOT NULL and are read directly.
    return std::optional<User>(User{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                                    optionalTime(q.value(3)), optionalTime(q.value(4)), optionalTime(q.value(5)),
                                    q.value(6).toLongLong(), q.value(7).toLongLong()});
}

StoreResult<std::optional<AuthStore::User>> AuthStore::user(const QString& id)
{
    return userWhere(QStringLiteral("id"), id);
}

StoreResult<std::optional<AuthStore::User>> AuthStore::userByEmail(const QString& email)
{
    return userWhere(QStringLiteral("email"), email);
}

// Looks first and inserts only when nothing was found. An existing account comes back with
// `created` false and keeps the provider it was made with, even if `provider` differs now.
StoreResult<AuthStore::Account> AuthStore::findOrCreateUser(const QString& email, const QString& provider)
{
    // Two requests (or instances) may create the same address at once: the loser finds the winner's row.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto existing = userByEmail(email);
        if (!existing) return failed<Account>(existing.error());
        if (existing.value()) return Account{existing.value()->id, false};
        const QString id = newUuid();
        const qint64 now = Timestamps::nowMicros();
        // DO NOTHING turns a lost race into 0 changed rows instead of an error. The loop then runs
        // a second time, and its lookup finds the row the other request wrote.
        auto inserted = m_db.change(QStringLiteral("INSERT INTO users(id, email, provider, created_at, updated_at)"
                                                   " VALUES(?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"),
                                    {id, email, provider, now, now});
        if (!inserted) return failed<Account>(inserted.error());
        if (inserted.value() == 1) return Account{id, true};
    }
    // Reached when both inserts changed nothing and the second lookup still found no row, for
    // instance because the account was deleted between the two steps.
    return failed<Account>(QStringLiteral("the user could neither be found nor created"));
}

// An unknown user changes 0 rows and still counts as done, unlike in markSignedIn.
StoreStatus AuthStore::noteMailSent(const QString& userId, qint64 at)
{
    auto changed = m_db.change(QStringLiteral("UPDATE users SET confirmation_sent_at = ? WHERE id = ?"), {at, userId});
    if (!changed) return StoreStatus::failure(changed.error());
    return Done{};
}

StoreStatus AuthStore::markSignedIn(const QString& userId)
{
    const qint64 now = Timestamps::nowMicros();
    // COALESCE keeps the first confirmation time: a user confirmed at 100 who signs in at 500
    // keeps 100 there, while last_sign_in_at and updated_at become 500.
    auto changed = m_db.change(
        QStringLiteral("UPDATE users SET email_confirmed_at = COALESCE(email_confirmed_at, ?), last_sign_in_at = ?,"
                       " updated_at = ? WHERE id = ?"),
        {now, now, now, userId});
    if (!changed) return StoreStatus::failure(changed.error());
    // A user deleted in the meantime must not get a session. This failure makes insertSession and
    // insertFlow fail too, and their callers' transactions then drop the rows already written.
    if (changed.value() != 1) return StoreStatus::failure(QStringLiteral("the user is gone"));
    return Done{};
}

StoreStatus AuthStore::storeCode(const Code& code)
{
    // user_id is the table's primary key, so a user has at most one code and a new one overwrites
    // the old, whose hash then matches nothing. Wrong guesses start again from 0 in both branches;
    // `code.attempts` is not used.
    auto stored = m_db.change(
        QStringLiteral("INSERT INTO one_time_tokens(user_id, kind, otp, token_hash, code_challenge, challenge_method,"
                       " created_at, attempts) VALUES(?, ?, ?, ?, ?, ?, ?, 0)"
                       " ON CONFLICT(user_id) DO UPDATE SET kind = excluded.kind, otp = excluded.otp,"
                       " token_hash = excluded.token_hash, code_challenge = excluded.code_challenge,"
                       " challenge_method = excluded.challenge_method, created_at = excluded.created_at,"
                       " attempts = 0"),
        {code.userId, code.kind, code.otp, code.tokenHash, nullable(code.challenge), nullable(code.method),
         code.createdAt});
    if (!stored) return StoreStatus::failure(stored.error());
    return Done{};
}

StoreResult<std::optional<AuthStore::Code>> AuthStore::codeByHash(const QStringList& hashes)
{
    // One placeholder per hash: two hashes give "IN (?,?)". The list must not be empty, because
    // PostgreSQL rejects "IN ()". Only the first matching row is read, and no order is asked for.
    QStringList marks(hashes.size(), QStringLiteral("?"));
    auto query = m_db.run(QStringLiteral("SELECT %1 FROM one_time_tokens t WHERE t.token_hash IN (%2)")
                              .arg(codeColumns, marks.join(QLatin1Char(','))),
                          QVariantList(hashes.begin(), hashes.end()));
    if (!query) return failed<std::optional<Code>>(query.error());
    if (!query.value().next()) return std::optional<Code>();
    return std::optional<Code>(readCode(query.value()));
}

// The code row holds no address, so the join goes through users. The result does not say whether
// the code is too old or guessed too often; createdAt and attempts are returned for the caller to
// judge.
StoreResult<std::optional<AuthStore::Code>> AuthStore::codeByEmail(const QString& email)
{
    auto query = m_db.run(
        QStringLiteral("SELECT %1 FROM one_time_tokens t JOIN users u ON u.id = t.user_id WHERE u.email = ?")
            .arg(codeColumns),
        {email});
    if (!query) return failed<std::optional<Code>>(query.error());
    if (!query.value().next()) return std::optional<Code>();
    return std::optional<Code>(readCode(query.value()));
}

StoreStatus AuthStore::countWrongGuess(const QString& userId, int attempts, int limit)
{
    // The caller's `attempts` chooses the statement: with a limit of 5, a value of 5 deletes the
    // code and 4 adds one to the stored count. Adding inside SQL keeps guesses arriving together
    // from overwriting each other's count.
    auto counted =
        m_db.change(attempts >= limit ? QStringLiteral("DELETE FROM one_time_tokens WHERE user_id = ?")
                                      : QStringLiteral("UPDATE one_time_tokens SET attempts = attempts + 1 WHERE user_id = ?"),
                    {userId});
    if (!counted) return StoreStatus::failure(counted.error());
    return Done{};
}

// Writes a single row and needs the caller's transaction: insertSession pairs it with the session
// row, rotate with retiring the old token. revoked_at and child stay NULL, which is what marks the
// token as active.
StoreResult<QString> AuthStore::insertRefreshToken(const QString& sessionId, const QString& userId)
{
    const QString token = newRefreshTokenText();
    auto inserted =
        m_db.change(QStringLiteral("INSERT INTO refresh_tokens(token, session_id, user_id, created_at) VALUES(?, ?, ?, ?)"),
                    {token, sessionId, userId, Timestamps::nowMicros()});
    if (!inserted) return failed<QString>(inserted.error());
    return token;
}

// Three writes that belong together: the session, the user's sign-in times and the first refresh
// token. Call it only inside a transaction, or a failure at a later step would leave a session
// without a token.
StoreResult<AuthStore::Session> AuthStore::insertSession(const QString& userId)
{
    const QString sessionId = newUuid();
    auto inserted = m_db.change(QStringLiteral("INSERT INTO sessions(id, user_id, created_at) VALUES(?, ?, ?)"),
                                {sessionId, userId, Timestamps::nowMicros()});
    if (!inserted) return failed<Session>(inserted.error());
    if (auto signedIn = markSignedIn(userId); !signedIn) return failed<Session>(signedIn.error());
    auto token = insertRefreshToken(sessionId, userId);
    if (!token) return failed<Session>(token.error());
    return Session{sessionId, token.value()};
}

// The variant for a caller with no code or flow state to use up; it only adds the transaction
// around insertSession.
StoreResult<AuthStore::Session> AuthStore::openSession(const QString& userId)
{
    Database::Transaction transaction(m_db);
    if (!transaction.ok()) return failed<Session>(transaction.error());
    auto session = insertSession(userId);
    if (!session) return session;
    if (auto committed = transaction.commit(); !committed) return failed<Session>(committed.error());
    return session;
}

// Matching the hash as well as the user matters when a newer code was stored after the caller read
// this one: the hash differs by then, nothing is deleted, and the result is nullopt instead of a
// session.
StoreResult<std::optional<AuthStore::Session>> AuthStore::redeemCode(const QString& userId, const QString& tokenHash)
{
    return exchange(m_db, QStringLiteral("DELETE FROM one_time_tokens WHERE user_id = ? AND token_hash = ?"),
                    {userId, tokenHash}, [&] { return insertSession(userId); });
}

StoreResult<std::optional<QString>> AuthStore::redeemCodeForFlow(const QString& userId, const QString& tokenHash,
                                                                 const QString& challenge, const QString& method)
{
    // Deletes the code just as redeemCode does, but leaves a flow state in its place. No session
    // exists until redeemFlow trades the new auth code for one.
    return exchange(m_db, QStringLiteral("DELETE FROM one_time_tokens WHERE user_id = ? AND token_hash = ?"),
                    {userId, tokenHash},
                    [&] { return insertFlow(userId, challenge, method, QStringLiteral("email")); });
}

StoreResult<QString> AuthStore::startFlow(const QString& userId, const QString& challenge, const QString& method,
                                          const QString& provider)
{
    Database::Transaction transaction(m_db);
    if (!transaction.ok()) return failed<QString>(transaction.error());
    auto code = insertFlow(userId, challenge, method, provider);
    if (!code) return code;
    if (auto committed = transaction.commit(); !committed) return failed<QString>(committed.error());
    return code;
}

// Needs the caller's transaction, because it writes the flow state and then the user's sign-in
// times. The user therefore counts as signed in from here on, before the flow is redeemed.
StoreResult<QString> AuthStore::insertFlow(const QString& userId, const QString& challenge, const QString& method,
                                           const QString& provider)
{
    const QString code = newUuid();
    auto inserted = m_db.change(
        QStringLiteral("INSERT INTO flow_states(auth_code, user_id, code_challenge, challenge_method, provider,"
                       " created_at) VALUES(?, ?, ?, ?, ?, ?)"),
        {code, userId, challenge, method, provider, Timestamps::nowMicros()});
    if (!inserted) return failed<QString>(inserted.error());
    if (auto signedIn = markSignedIn(userId); !signedIn) return failed<QString>(signedIn.error());
    return code;
}

// Only looks: the row stays, so the caller can compare the challenge and the age first and then
// call redeemFlow to use it up.
StoreResult<std::optional<AuthStore::Flow>> AuthStore::flow(const QString& authCode)
{
    auto query = m_db.run(QStringLiteral("SELECT user_id, code_challenge, challenge_method, provider, created_at"
                                         " FROM flow_states WHERE auth_code = ?"),
                          {authCode});
    if (!query) return failed<std::optional<Flow>>(query.error());
    QSqlQuery& q = query.value();
    if (!q.next()) return std::optional<Flow>();
    return std::optional<Flow>(Flow{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                                    q.value(3).toString(), q.value(4).toLongLong()});
}

StoreResult<std::optional<AuthStore::Session>> AuthStore::redeemFlow(const QString& authCode, const QString& userId)
{
    // The delete matches the auth code alone, and the session is opened for whatever `userId` was
    // passed, so this has to be the user that flow() returned for the same code.
    return exchange(m_db, QStringLiteral("DELETE FROM flow_states WHERE auth_code = ?"), {authCode},
                    [&] { return insertSession(userId); });
}

StoreResult<bool> AuthStore::sessionExists(const QString& sessionId)
{
    auto query = m_db.run(QStringLiteral("SELECT 1 FROM sessions WHERE id = ?"), {sessionId});
    if (!query) return failed<bool>(query.error());
    return query.value().next();
}

// Returns revoked tokens as well. For those revokedAt is set and child names the successor written
// by rotate; a NULL child reads as an empty string.
StoreResult<std::optional<AuthStore::RefreshToken>> AuthStore::refreshToken(const QString& token)
{
    auto query =
        m_db.run(QStringLiteral("SELECT session_id, user_id, revoked_at, child FROM refresh_tokens WHERE token = ?"),
                 {token});
    if (!query) return failed<std::optional<RefreshToken>>(query.error());
    QSqlQuery& q = query.value();
    if (!q.next()) return std::optional<RefreshToken>();
    return std::optional<RefreshToken>(
        RefreshToken{q.value(0).toString(), q.value(1).toString(), optionalTime(q.value(2)), q.value(3).toString()});
}

StoreResult<bool> AuthStore::isActive(const QString& token)
{
    auto query = m_db.run(QStringLiteral("SELECT revoked_at FROM refresh_tokens WHERE token = ?"), {token});
    if (!query) return failed<bool>(query.error());
    // An unknown token gives false, as a revoked one does. The order matters, since the column can
    // only be read after next() has moved to a row.
    return query.value().next() && query.value().value(0).isNull();
}

StoreResult<std::optional<QString>> AuthStore::rotate(const QString& token, const QString& sessionId,
                                                      const QString& userId)
{
    using Outcome = std::optional<QString>;
    Database::Transaction transaction(m_db);
    if (!transaction.ok()) return failed<Outcome>(transaction.error());
    // The successor is written first because the update below records it as the old token's child.
    auto next = insertRefreshToken(sessionId, userId);
    if (!next) return failed<Outcome>(next.error());
    auto revoked = m_db.change(
        QStringLiteral("UPDATE refresh_tokens SET revoked_at = ?, child = ? WHERE token = ? AND revoked_at IS NULL"),
        {Timestamps::nowMicros(), next.value(), token});
    if (!revoked) return failed<Outcome>(revoked.error());
    // Two requests may rotate token A at once. The first stores B and marks A revoked with child
    // B; the second finds revoked_at already set, changes 0 rows, and its own new token disappears
    // in the rollback.
    if (revoked.value() != 1) return Outcome();
    if (auto committed = transaction.commit(); !committed) return failed<Outcome>(committed.error());
    return Outcome(next.value());
}

StoreStatus AuthStore::endSession(const QString& sessionId)
{
    // Its refresh tokens stay until the next sign-out sweeps them: until then they answer
    // "no valid session", as the hosted service does.
    auto ended = m_db.change(QStringLiteral("DELETE FROM sessions WHERE id = ?"), {sessionId});
    if (!ended) return StoreStatus::failure(ended.error());
    return Done{};
}

StoreStatus AuthStore::signOut(SignOutScope scope, const QString& userId, const QString& sessionId)
{
    Database::Transaction transaction(m_db);
    if (!transaction.ok()) return StoreStatus::failure(transaction.error());
    // With sessions S1, S2 and S3 and a call from S2, Global removes all three, Local removes S2,
    // and Others removes S1 and S3.
    StoreResult<int> ended = scope == SignOutScope::Global
        ? m_db.change(QStringLiteral("DELETE FROM sessions WHERE user_id = ?"), {userId})
        : scope == SignOutScope::Local
        ? m_db.change(QStringLiteral("DELETE FROM sessions WHERE id = ?"), {sessionId})
        : m_db.change(QStringLiteral("DELETE FROM sessions WHERE user_id = ? AND id <> ?"), {userId, sessionId});
    if (!ended) return StoreStatus::failure(ended.error());
    // Has to follow the session delete, as it finds tokens by their missing session. It is not
    // limited to this user, so it also clears tokens that endSession left behind for anyone.
    auto orphans =
        m_db.change(QStringLiteral("DELETE FROM refresh_tokens WHERE session_id NOT IN (SELECT id FROM sessions)"));
    if (!orphans) return StoreStatus::failure(orphans.error());
    return transaction.commit();
}

StoreResult<QStringList> AuthStore::deleteAccount(const QString& userId, const QString& objectBucket)
{
    Database::Transaction transaction(m_db);
    if (!transaction.ok()) return failed<QStringList>(transaction.error());
    // Objects live in the user's folder, named "<user id>/...".
    auto objects = m_db.run(QStringLiteral("SELECT id FROM objects WHERE bucket = ? AND name LIKE ?"),
                            {objectBucket, userId + QStringLiteral("/%")});
    if (!objects) return failed<QStringList>(objects.error());
    // The ids are collected before the rows go, since afterwards nothing would tell the caller
    // which files belonged to the account.
    QStringList ids;
    while (objects.value().next()) ids.append(objects.value().value(0).toString());
    // Ends the read before the next statement runs on the same connection.
    objects.value().finish();
    auto removedObjects = m_db.change(QStringLiteral("DELETE FROM objects WHERE bucket = ? AND name LIKE ?"),
                                      {objectBucket, userId + QStringLiteral("/%")});
    if (!removedObjects) return failed<QStringList>(removedObjects.error());
    // The schema's own tables declare no foreign keys, so nothing cascades: a new table with a
    // user_id needs its own line here. Each statement takes exactly one value, the user id, and
    // deleting 0 rows is fine.
    for (const char* statement :
         {"DELETE FROM clipboard WHERE user_id = ?", "DELETE FROM devices WHERE user_id = ?",
          "DELETE FROM refresh_tokens WHERE user_id = ?", "DELETE FROM sessions WHERE user_id = ?",
          "DELETE FROM one_time_tokens WHERE user_id = ?", "DELETE FROM flow_states WHERE user_id = ?",
          "DELETE FROM diag_batches WHERE user_id = ?", "DELETE FROM users WHERE id = ?"}) {
        if (auto changed = m_db.change(QLatin1String(statement), {userId}); !changed)
            return failed<QStringList>(changed.error());
    }
    // The ids are handed out only after the commit. If it fails, the rows are still there and
    // their files must stay.
    if (auto committed = transaction.commit(); !committed) return failed<QStringList>(committed.error());
    return ids;
}
