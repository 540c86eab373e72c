/*
 * Runs one trov-cli command and turns its outcome into an exit code. Pairing only concerns the
 * sync key and is handled first; every other command needs a usable service address and key, from
 * which a TrovAPI is built together with the session stored by an earlier run. After the command
 * the session is compared with the stored one and written back if it changed. Texts and files are
 * sealed and opened here with the sync key, which comes from a key file or from the Secret
 * Service. Failures end as a message on stderr and a CliExit code, while results go to stdout.
 */
#include "TrovCore/Identifiers.h"
#include "CliCommands.h"

#include "settings/Config.h"
#include "QuorrelCore/PrivateFile.h"
#include "settings/ServiceUrl.h"
#include "TrovCore/AttachmentCrypto.h"
#include "TrovCore/BackendConfiguration.h"
#include "TrovCore/E2ECrypto.h"
#include "TrovCore/TrovAPI.h"
#include "platform/SecretStore.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextStream>

#include <optional>

namespace {

// The session of this command-line client; the desktop program keeps its own.
const QString sessionAccount = Identifiers::cliSessionItem;
// loadSyncKey and storeSyncKey meet under this name when no key file is given. With another value,
// a key stored earlier would not be found and the device would count as not paired.
const QString syncKeyAccount = Identifiers::syncKeyItem;

// What loadSyncKey gives back in place of a key. Nothing has been printed at that point; the
// caller hands both fields to fail().
struct Failure {
    int code;
    QString message;
};

// The temporary stream is flushed when it is destroyed at the end of the statement, so the message
// is out before the command goes on.
void say(const QString& message) { QTextStream(stderr) << message << '\n'; }

// Hands the code back so that a command can print its message and end in one co_return.
int fail(int code, const QString& message)
{
    say(message);
    return code;
}

// Maps an API error to a message and an exit code. The 401 test has to come before the general
// server case: a 401 means the user must sign in again and gives cliNotReady, as does a missing
// session, while a 500 gives cliServiceError with the code and text of the answer.
int failWith(const TrovError& error)
{
    if (error.kind() == TrovError::Kind::signedOut || (error.kind() == TrovError::Kind::server && error.code() == 401))
        return fail(cliNotReady,
                    QStringLiteral("Not signed in. Run: trov-cli login EMAIL, then trov-cli verify EMAIL CODE."));
    if (error.kind() == TrovError::Kind::server)
        return fail(
            cliServiceError,
            QStringLiteral("The service answered with an error (%1): %2.").arg(error.code()).arg(error.message()));
    return fail(cliServiceError, error.description());
}

// A store that cannot be read and a store without a session look the same to the caller: both give
// no session, and the command starts signed out. Stored bytes that are not JSON become an empty
// object, and fromJson decides what that means.
QCoro::Task<std::optional<TrovSession>> storedSession()
{
    const auto stored = co_await SecretStore::read(sessionAccount);
    if (!stored || !stored->has_value()) co_return std::nullopt;
    const QByteArray bytes((*stored)->view().toByteArray());
    co_return TrovSession::fromJson(QJsonDocument::fromJson(bytes).object());
}

// Writes the client's session back when a command changed it (sign-in, refresh, sign-out).
QCoro::Task<bool> keepSession(std::optional<TrovSession> before, std::optional<TrovSession> after)
{
    // Most commands leave the session as it was, and then the Secret Service is not written to at
    // all.
    if (before == after) co_return true;
    // The client held a session before and has none now, so the stored one must go too, or the
    // next run would start with it.
    if (!after) co_return bool(co_await SecretStore::remove(sessionAccount));
    const QByteArray bytes = QJsonDocument(after->toJson()).toJson(QJsonDocument::Compact);
    co_return bool(co_await SecretStore::write(sessionAccount, bytes));
}

// A key file, when named, is the only source: if it cannot be read or holds no key, the command
// fails and does not fall back to the Secret Service. A key that is absent or damaged gives
// cliNotReady, which the user can mend by pairing; a store that does not answer gives
// cliServiceError.
QCoro::Task<Expected<SyncKey, Failure>> loadSyncKey(QString keyFile)
{
    if (!keyFile.isEmpty()) {
        QFile file(keyFile);
        if (!file.open(QIODevice::ReadOnly))
            co_return Failure{cliNotReady, QStringLiteral("Cannot read the key file %1.").arg(keyFile)};
        // Trimming removes the newline that storeSyncKey puts after the key, and any white space
        // added by hand.
        auto key = E2ECrypto::decodeSyncKey(QString::fromLatin1(file.readAll()).trimmed());
        if (!key) co_return Failure{cliNotReady, QStringLiteral("The key file does not hold a 32-byte sync key.")};
        co_return std::move(*key);
    }
    const auto stored = co_await SecretStore::read(syncKeyAccount);
    // The outer result says whether the store answered, the inner one whether it holds a key, so
    // the two cases get different messages and codes.
    if (!stored)
        co_return Failure{cliServiceError,
                          QStringLiteral("The Secret Service is not available: ") + stored.error().message};
    if (!stored->has_value())
        co_return Failure{cliNotReady, QStringLiteral("Not paired. Run: trov-cli pair LINK, or trov-cli pair --new.")};
    auto key = SyncKey::fromBytes((*stored)->view());
    if (!key) co_return Failure{cliNotReady, QStringLiteral("The stored sync key is damaged. Pair again.")};
    co_return std::move(*key);
}

// The counterpart of loadSyncKey, choosing the place by the same rule: text form in a key file,
// raw bytes in the Secret Service. The key is taken by value so that it lives in the coroutine,
// and the view handed to the store stays valid while the write is awaited.
QCoro::Task<int> storeSyncKey(QString keyFile, SyncKey key)
{
    if (!keyFile.isEmpty()) {
        const auto written =
            PrivateFile::writeAtomically(keyFile, E2ECrypto::encodeSyncKey(key.view())->toLatin1() + '\n');
        if (!written) co_return fail(cliServiceError, QStringLiteral("Cannot write the key file: ") + written.error);
        co_return cliDone;
    }
    const auto saved = co_await SecretStore::write(syncKeyAccount, key.view());
    if (!saved)
        co_return fail(cliServiceError,
                       QStringLiteral("The Secret Service is not available: ") + saved.error().message);
    co_return cliDone;
}

// Replaces whatever key is stored, either with a fresh one or with the one in the link. Entries
// sealed with the former key can then no longer be opened here unless the new key is the same.
QCoro::Task<int> pair(CliOptions options)
{
    const QStringList& args = options.command;
    if (args.size() != 2) co_return fail(cliUsage, cliUsageText());
    if (args[1] == QLatin1String("--new")) {
        SyncKey key = E2ECrypto::generateSyncKey();
        // The link has to be made before the next step, which moves the key away.
        const QString link = E2ECrypto::pairingURL(key.view())->toString(QUrl::FullyEncoded);
        const int stored = co_await storeSyncKey(options.keyFile, std::move(key));
        // The link is printed only once the key is stored, so no other device gets paired with a
        // key that this one failed to keep.
        if (stored != cliDone) co_return stored;
        QTextStream(stdout) << link << '\n';
        say(QStringLiteral("Made a new sync key. Open this link on your other devices to pair them."));
        co_return cliDone;
    }
    auto key = E2ECrypto::parsePairingURL(args[1].trimmed());
    if (!key) co_return fail(cliUsage, QStringLiteral("That is not a Trov pairing link."));
    const int stored = co_await storeSyncKey(options.keyFile, std::move(*key));
    if (stored == cliDone) say(QStringLiteral("Paired: the sync key is stored."));
    co_return stored;
}

// Checks go from cheap to costly: arguments and text first, then the key, then the session. A
// usage mistake is thus reported without asking the Secret Service or the server.
QCoro::Task<int> send(TrovAPI& api, CliOptions options)
{
    QString text;
    if (options.command.size() > 2) co_return fail(cliUsage, cliUsageText());
    if (options.command.size() == 2) {
        text = options.command[1];
    } else {
        QFile input;
        if (!input.open(stdin, QIODevice::ReadOnly))
            co_return fail(cliUsage, QStringLiteral("Cannot read standard input."));
        // Standard input is read to its end and kept as it is, so the newline that echo adds
        // becomes part of the entry.
        text = QString::fromUtf8(input.readAll());
    }
    // Only a text of length zero is refused at this point; one made of spaces goes on.
    if (text.isEmpty()) co_return fail(cliUsage, TrovError::emptyContent().description());
    const auto key = co_await loadSyncKey(options.keyFile);
    if (!key) co_return fail(key.error().code, key.error().message);
    const auto session = co_await api.validSession();
    if (!session) co_return failWith(session.error());
    ClipboardEntry entry;
    entry.id = QUuid::createUuid();
    entry.user_id = session->userId();
    // The text is sealed before the entry is handed to the API, so the content field carries
    // ciphertext. The content type below still describes the text inside.
    entry.content = *E2ECrypto::encrypt(text, key->view());
    entry.content_type = QStringLiteral("text/plain");
    entry.device_source = Config().deviceName();
    const auto sent = co_await api.send(entry);
    if (!sent) co_return failWith(sent.error());
    say(QStringLiteral("Sent."));
    co_return cliDone;
}

// Text from the server shown on a terminal: control characters (C0, DEL, C1) would be
// obeyed by the terminal, so they are written as escapes; so is the backslash itself.
QString printable(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // The backslash is escaped as well, or a text holding a backslash and an n could not be
        // told from one holding a newline: the first shows as \\n, the second as \n. Controls
        // without a short form become two hex digits, so ESC shows as \x1b and BEL as \x07.
        if (u == u'\\')
            out += QStringLiteral("\\\\");
        else if (u == u'\n')
            out += QStringLiteral("\\n");
        else if (u == u'\t')
            out += QStringLiteral("\\t");
        else if (u == u'\r')
            out += QStringLiteral("\\r");
        else if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// Lists entries as tab-separated lines or as one JSON array. An entry that the sync key does not
// open is still listed and marked as unreadable, so one foreign entry does not hide the others.
QCoro::Task<int> history(TrovAPI& api, CliOptions options)
{
    bool json = false;
    std::optional<int> limit;
    // Starts at 1 to pass over the command word. A --limit without a value after it falls through
    // to the usage message, and when the option is repeated the last value counts.
    for (qsizetype i = 1; i < options.command.size(); ++i) {
        const QString& arg = options.command[i];
        if (arg == QLatin1String("--json")) {
            json = true;
        } else if (arg == QLatin1String("--limit") && i + 1 < options.command.size()) {
            bool ok = false;
            limit = options.command[++i].toInt(&ok);
            // 0 is allowed and lists nothing, which in JSON form prints an empty array.
            if (!ok || *limit < 0) co_return fail(cliUsage, cliUsageText());
        } else {
            co_return fail(cliUsage, cliUsageText());
        }
    }
    const auto key = co_await loadSyncKey(options.keyFile);
    if (!key) co_return fail(key.error().code, key.error().message);
    const auto entries = co_await api.history();
    if (!entries) co_return failWith(entries.error());

    QJsonArray array;
    QTextStream out(stdout);
    int shown = 0;
    for (const ClipboardEntry& entry : *entries) {
        // The limit is applied here, after the API has returned its entries, and unreadable
        // entries count towards it.
        if (limit && shown >= *limit) break;
        ++shown;
        const auto text = entry.plaintext(key->view());
        const QString created = entry.created_at ? entry.created_at->toUTC().toString(Qt::ISODateWithMs) : QString();
        const bool isFile = entry.file_url && !entry.file_url->isEmpty();
        if (json) {
            QJsonObject item{
                {QStringLiteral("id"), entry.id.value_or(QUuid()).toString(QUuid::WithoutBraces)},
                {QStringLiteral("created_at"), created.isEmpty() ? QJsonValue() : QJsonValue(created)},
                {QStringLiteral("device_source"), entry.device_source},
                {QStringLiteral("content_type"), entry.content_type}};
            // A file entry carries its address and no text, even when the text could be opened.
            // The mark below is added only on failure, so its absence means the entry was
            // readable.
            if (isFile)
                item.insert(QStringLiteral("file_url"), *entry.file_url);
            else if (text)
                item.insert(QStringLiteral("text"), *text);
            if (!text) item.insert(QStringLiteral("unreadable"), true);
            array.append(item);
            continue;
        }
        // The unreadable case must be tested first, because the other two take the text out of the
        // optional.
        const QString shownText = !text ? QStringLiteral("[unreadable: not sealed with this sync key]")
            : isFile                    ? *text + QStringLiteral(" ") + *entry.file_url
                                        : *text;
        // Each field is escaped by itself, so a tab or newline inside one cannot break the layout
        // of three columns and one line per entry.
        out << printable(created) << '\t' << printable(entry.device_source) << '\t'
            << printable(shownText) << '\n';
    }
    if (json) out << QJsonDocument(array).toJson(QJsonDocument::Compact) << '\n';
    co_return cliDone;
}

QCoro::Task<int> upload(TrovAPI& api, CliOptions options)
{
    if (options.command.size() != 2) co_return fail(cliUsage, cliUsageText());
    const QFileInfo info(options.command[1]);
    if (!info.isFile()) co_return fail(cliUsage, QStringLiteral("%1 is not a file.").arg(options.command[1]));
    // The size is checked before the file is read, so that a file over the limit is not loaded
    // into memory first.
    if (info.size() > AttachmentCrypto::maximumSize) co_return fail(cliUsage, TrovError::tooLarge().description());
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly))
        co_return fail(cliUsage, QStringLiteral("Cannot read %1.").arg(info.filePath()));
    const QByteArray plain = file.readAll();
    const auto key = co_await loadSyncKey(options.keyFile);
    if (!key) co_return fail(key.error().code, key.error().message);
    const auto sealed = AttachmentCrypto::seal(plain, key->view());
    if (!sealed) co_return fail(cliUsage, TrovError::emptyContent().description());
    const auto address = co_await api.upload(*sealed);
    if (!address) co_return failWith(address.error());
    // The address goes alone to stdout, so a script can take it and pass it to download later.
    QTextStream(stdout) << *address << '\n';
    co_return cliDone;
}

// The key is loaded before the transfer, so a device that is not paired fails without fetching
// anything.
QCoro::Task<int> download(TrovAPI& api, CliOptions options)
{
    if (options.command.size() < 2 || options.command.size() > 3) co_return fail(cliUsage, cliUsageText());
    const auto key = co_await loadSyncKey(options.keyFile);
    if (!key) co_return fail(key.error().code, key.error().message);
    const auto body = co_await api.download(options.command[1]);
    if (!body) co_return failWith(body.error());
    const auto plain = AttachmentCrypto::open(*body, key->view(), true);
    // Nothing has been written yet, so a wrong key or a damaged attachment leaves an existing
    // output file as it was.
    if (!plain) co_return fail(cliServiceError, QStringLiteral("The attachment does not open with this sync key."));
    if (options.command.size() == 3) {
        const auto written = PrivateFile::writeAtomically(options.command[2], *plain);
        if (!written)
            co_return fail(cliServiceError,
                           QStringLiteral("Cannot write %1: %2").arg(options.command[2], written.error));
    } else {
        // Without an output name the plain bytes go to stdout exactly as they are, with no newline
        // added, so they can be redirected to a file.
        QFile output;
        if (!output.open(stdout, QIODevice::WriteOnly))
            co_return fail(cliServiceError, QStringLiteral("Cannot write to standard output."));
        output.write(*plain);
    }
    co_return cliDone;
}

// A session without an e-mail address leaves the first column empty; the tab stays, so the user id
// is still in the second.
QCoro::Task<int> whoami(TrovAPI& api)
{
    const auto session = co_await api.validSession();
    if (!session) co_return failWith(session.error());
    QTextStream(stdout) << session->user.email.value_or(QString()) << '\t' << session->userId() << '\n';
    co_return cliDone;
}

// Picks the command by its first word. Commands with a fixed form have their argument count
// checked here, the others check it themselves. A known word with the wrong count matches no
// branch and ends at the usage text, like an unknown word.
QCoro::Task<int> dispatch(TrovAPI& api, CliOptions options)
{
    const QStringList& args = options.command;
    // value(0) gives an empty string for an empty list, where an index would be out of range.
    const QString command = args.value(0);
    if (command == QLatin1String("login") && args.size() == 2) {
        const auto sent = co_await api.sendSignInLink(args[1]);
        if (!sent) co_return failWith(sent.error());
        say(QStringLiteral("Sign-in e-mail sent to %1. Then run: trov-cli verify %1 CODE").arg(args[1].trimmed()));
        co_return cliDone;
    }
    if (command == QLatin1String("verify") && args.size() == 3) {
        // The session is not stored here: runCliCommand does that after dispatch by comparing the
        // API's session with the earlier one.
        const auto session = co_await api.verifyCode(args[1], args[2]);
        if (!session) co_return failWith(session.error());
        say(QStringLiteral("Signed in as %1.").arg(session->user.email.value_or(session->userId())));
        co_return cliDone;
    }
    if (command == QLatin1String("pair")) co_return co_await pair(options);
    if (command == QLatin1String("send")) co_return co_await send(api, options);
    if (command == QLatin1String("history")) co_return co_await history(api, options);
    if (command == QLatin1String("upload")) co_return co_await upload(api, options);
    if (command == QLatin1String("download")) co_return co_await download(api, options);
    if (command == QLatin1String("whoami") && args.size() == 1) co_return co_await whoami(api);
    if (command == QLatin1String("logout") && args.size() == 1) {
        co_await api.signOut();
        say(QStringLiteral("Signed out."));
        co_return cliDone;
    }
    if (command == QLatin1String("delete-account") && args.size() == 1) {
        const auto deleted = co_await api.deleteAccount();
        if (!deleted) co_return failWith(deleted.error());
        say(QStringLiteral("Your Trov account was deleted."));
        co_return cliDone;
    }
    co_return fail(cliUsage, cliUsageText());
}

} // namespace

QString cliUsageText()
{
    // The flags and commands listed here are parsed in main, dispatch and the command functions,
    // so a change to one of those needs a change to this text.
    return QStringLiteral(
        "usage: trov-cli [--url URL] [--key ANON_KEY] [--key-file SYNC_KEY_FILE] COMMAND\n"
        "  login EMAIL           send the sign-in e-mail\n"
        "  verify EMAIL CODE     sign in with the e-mailed code (session kept in the Secret Service)\n"
        "  pair LINK | pair --new    store the sync key from a pairing link, or make one and print its link\n"
        "  send [TEXT]           seal TEXT (or standard input) and store it as an entry\n"
        "  history [--json] [--limit N]   list entries opened with the sync key\n"
        "  upload FILE | download URL [OUT]\n"
        "  whoami | logout | delete-account");
}

QCoro::Task<int> runCliCommand(CliOptions options)
{
    if (options.command.isEmpty()) co_return fail(cliUsage, cliUsageText());
    // Pairing comes before the service settings are read, so a device can be paired while no
    // address or key is configured.
    if (options.command.first() == QLatin1String("pair")) co_return co_await pair(options);

    // The command line wins over the configuration, and the address and the key are chosen
    // independently, so one may come from each source.
    const QString url = !options.url.isEmpty()
        ? options.url
        : Config().supabaseCredential(Config::CredentialField::supabaseURL, QStringLiteral("SUPABASE_URL"));
    const QString key = !options.key.isEmpty()
        ? options.key
        : Config().supabaseCredential(Config::CredentialField::supabaseAnonKey, QStringLiteral("SUPABASE_ANON_KEY"));
    auto configuration = BackendConfiguration::create(url, key, BackendConfiguration::localTestingAllowed());
    if (!configuration)
        co_return fail(
            cliUsage,
            QStringLiteral(
                "No usable service address and key: give --url and --key, or set SUPABASE_URL and SUPABASE_ANON_KEY."));

    // Kept unchanged until the end, because keepSession decides by comparing it with the session
    // the API holds after the command.
    const auto before = co_await storedSession();
    TrovAPI api(std::move(*configuration), before, QUrl(ServiceUrl::configured()));
    const int code = co_await dispatch(api, options);
    // keepSession stands first in the condition so that it runs after a failed command too, since
    // the session may have changed before the failure. If it fails, its error replaces only a
    // success: a command that ended with code 2 keeps code 2.
    if (!co_await keepSession(before, api.session()) && code == cliDone)
        co_return fail(cliServiceError, QStringLiteral("The session could not be kept in the Secret Service."));
    co_return code;
}
