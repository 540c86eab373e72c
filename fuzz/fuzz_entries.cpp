// Clipboard entries from other devices: rows as read from the table, the record of an insert
// notification, the payload of a broadcast (as Incoming takes them apart, and the standalone
// client too), and the opening of their content.

#include "FuzzSupport.h"

#include "QuorrelCore/IncomingText.h"
#include "TrovCore/BackendConfiguration.h"
#include "TrovCore/ClipboardEntry.h"
#include "TrovCore/Timestamp.h"

#include <QDir>
#include <QJsonDocument>

namespace {

const QByteArray syncKey = QByteArray::fromBase64("J3AFqVOhmfW+2nFu6SaJbCz1uXRk2tj5wKSqOy5ptNc=");
const QString installationID = QStringLiteral("0B1E5C2A-7D44-4C51-9A0E-3F6B2D8E9C10");
const QString userID = QStringLiteral("11111111-2222-3333-4444-555555555555");

// An attachment address from another device is fetched with this user's credentials only when
// it is an object of the user's folder on this very service.
void attachmentAddress(const QString& address)
{
    for (const char* service : {"https://abc.supabase.co", "http://127.0.0.1:54321"}) {
        const auto configuration =
            BackendConfiguration::create(QString::fromLatin1(service), QStringLiteral("key"), true);
        FUZZ_CHECK(configuration.has_value());
        const auto checked = configuration->attachmentURL(address, userID);
        if (!checked) continue;
        const QUrl& url = *checked;
        const QUrl base = configuration->url();
        FUZZ_CHECK(url.scheme() == base.scheme() && url.host() == base.host() && url.port() == base.port());
        FUZZ_CHECK(url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment());
        const QString path = url.path(QUrl::FullyDecoded);
        FUZZ_CHECK(path.startsWith(QStringLiteral("/storage/v1/object/clipboard-files/") + userID + u'/'));
        FUZZ_CHECK(QDir::cleanPath(path) == path && !path.endsWith(u'/'));
        // What goes on the wire reads back as the same address.
        const QUrl sent(QString::fromUtf8(url.toEncoded()), QUrl::StrictMode);
        FUZZ_CHECK(sent.host() == base.host() && sent.path(QUrl::FullyDecoded) == path);
    }
}

void takeEntry(const QJsonObject& object)
{
    const auto entry = ClipboardEntry::fromJson(object);
    if (!entry) return;
    const auto again = ClipboardEntry::fromJson(entry->toJson());
    FUZZ_CHECK(again && *again == *entry);

    // What this device broadcasts must be readable by the others.
    const auto broadcast = ClipboardEntry::fromJson(entryPayload(*entry));
    FUZZ_CHECK(broadcast.has_value());
    FUZZ_CHECK(broadcast->content == entry->content && broadcast->file_size == entry->file_size);
    if (entry->id) FUZZ_CHECK(broadcast->id == entry->id);

    if (entry->file_url) attachmentAddress(*entry->file_url);
    (void)entry->date();
    (void)entry->plaintext(syncKey);

    const auto opened = IncomingText::open(entry->content, QByteArrayView(syncKey), installationID);
    if (opened.outcome != IncomingText::Outcome::opened) FUZZ_CHECK(opened.text.isEmpty());
    (void)IncomingText::open(entry->content, std::nullopt, installationID);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::quietMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument document = QJsonDocument::fromJson(Fuzz::bytes(data, size));
    if (!document.isObject()) return 0;
    const QJsonObject object = document.object();
    takeEntry(object);
    takeEntry(object.value(QStringLiteral("payload")).toObject()); // a broadcast message
    takeEntry(object.value(QStringLiteral("record")).toObject());  // an insert notification

    const QString created = object.value(QStringLiteral("created_at")).toString();
    if (const auto moment = Timestamp::parse(created)) {
        FUZZ_CHECK(moment->isValid());
        FUZZ_CHECK(Timestamp::parse(moment->toString(Qt::ISODateWithMs)) == moment);
    }
    return 0;
}
