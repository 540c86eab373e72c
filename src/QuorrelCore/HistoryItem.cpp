/*
 * Converts clipboard history entries to and from JSON and derives the lists, titles and ages that
 * a menu shows. Stored bytes pass through decodeHistoryList, which hands each element to
 * HistoryItem::fromJson and checks image names itself. Two writers exist, toJson and
 * encodeHistoryList, and they must agree on keys and formats with the one reader. The list
 * functions leave their input alone and return a new list; when they rebuild one they split it
 * with pinnedPartition and put pinned entries ahead of recent ones. No state is kept between
 * calls.
 */
#include "QuorrelCore/HistoryItem.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cstdio>

// These words go into the stored JSON and historyItemKindFromName accepts no others, so renaming
// one makes entries already saved undecodable.
QString historyItemKindName(HistoryItemKind kind)
{
    switch (kind) {
    case HistoryItemKind::text: return QStringLiteral("text");
    case HistoryItemKind::image: return QStringLiteral("image");
    case HistoryItemKind::file: return QStringLiteral("file");
    }
    return {};
}

std::optional<HistoryItemKind> historyItemKindFromName(const QString& name)
{
    if (name == u"text") return HistoryItemKind::text;
    if (name == u"image") return HistoryItemKind::image;
    if (name == u"file") return HistoryItemKind::file;
    return std::nullopt;
}

// Both JSON writers take the id from here, which keeps their spelling identical.
QString canonicalUpperUuid(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

namespace {

QString canonical(const QString& text) { return text.normalized(QString::NormalizationForm_D); }

// No character below U+0300 has a canonical decomposition that another such string could
// spell differently, so two different strings made only of them are never equivalent.
bool belowCombiningMarks(const QString& text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x300; });
}

// Goes from cheap to costly: identical strings match at once, two different strings without
// combining marks are told apart without normalizing, and only the rest pay for two
// decompositions. An "é" stored as one character equals "e" followed by U+0301.
bool canonicallyEqual(const QString& a, const QString& b)
{
    if (a == b) return true;
    if (belowCombiningMarks(a) && belowCombiningMarks(b)) return false;
    return canonical(a) == canonical(b);
}

// The hash wins whenever it is present, whatever the kind of the item.
QString contentKey(const HistoryItem& item) { return item.contentHash ? *item.contentHash : item.text; }

} // namespace

// Only the two free-text fields are compared under canonical equivalence; file name and hash must
// match exactly.
bool HistoryItem::operator==(const HistoryItem& other) const
{
    return id == other.id && kind == other.kind && canonicallyEqual(text, other.text)
        && imageFileName == other.imageFileName && canonicallyEqual(sourceDevice, other.sourceDevice)
        && createdAt == other.createdAt && contentHash == other.contentHash && isPinned == other.isPinned;
}

bool HistoryItem::holdsSameContent(const HistoryItem& other) const
{
    return kind == other.kind && canonicallyEqual(contentKey(*this), contentKey(other));
}

// Absent optional fields are left out rather than written as null. Qt::ISODate writes whole
// seconds, so an item whose time has milliseconds does not compare equal to its decoded copy.
QJsonObject HistoryItem::toJson() const
{
    QJsonObject object{
        {QStringLiteral("id"), canonicalUpperUuid(id)},
        {QStringLiteral("kind"), historyItemKindName(kind)},
        {QStringLiteral("text"), text},
        {QStringLiteral("sourceDevice"), sourceDevice},
        {QStringLiteral("createdAt"), createdAt.toUTC().toString(Qt::ISODate)},
        {QStringLiteral("isPinned"), isPinned},
    };
    if (imageFileName) object.insert(QStringLiteral("imageFileName"), *imageFileName);
    if (contentHash) object.insert(QStringLiteral("contentHash"), *contentHash);
    return object;
}

std::optional<HistoryItem> HistoryItem::fromJson(const QJsonObject& object)
{
    const auto id = object.value(u"id");
    const auto kind = object.value(u"kind");
    const auto text = object.value(u"text");
    const auto source = object.value(u"sourceDevice");
    const auto created = object.value(u"createdAt");
    // A missing key yields an undefined value, which is not a string, so this one test covers both
    // missing and mistyped keys.
    if (!id.isString() || !kind.isString() || !text.isString() || !source.isString() || !created.isString())
        return std::nullopt;

    HistoryItem item;
    item.id = QUuid::fromString(id.toString());
    // QUuid::fromString reports malformed text as the null id, so an id of all zeros is refused as
    // well.
    if (item.id.isNull()) return std::nullopt;
    const auto parsedKind = historyItemKindFromName(kind.toString());
    if (!parsedKind) return std::nullopt;
    item.kind = *parsedKind;
    item.text = text.toString();
    item.sourceDevice = source.toString();
    item.createdAt = QDateTime::fromString(created.toString(), Qt::ISODate);
    if (!item.createdAt.isValid()) return std::nullopt;
    // Text without an offset is parsed as local time; converting here means decoded items are held
    // in UTC.
    item.createdAt = item.createdAt.toUTC();

    // Absent and null both succeed and leave the field empty. A value of another type returns
    // false, which rejects the whole item instead of dropping the field.
    const auto optionalString = [&](QStringView key, std::optional<QString>& out) {
        const auto value = object.value(key);
        if (value.isUndefined() || value.isNull()) return true;
        if (!value.isString()) return false;
        out = value.toString();
        return true;
    };
    if (!optionalString(u"imageFileName", item.imageFileName)) return std::nullopt;
    if (!optionalString(u"contentHash", item.contentHash)) return std::nullopt;

    // A missing or null flag keeps the default of false; a number or string rejects the item.
    const auto pinned = object.value(u"isPinned");
    if (pinned.isBool())
        item.isPinned = pinned.toBool();
    else if (!pinned.isUndefined() && !pinned.isNull())
        return std::nullopt;
    return item;
}

namespace {

// Works byte by byte on UTF-8. That is sound because every byte of a multi-byte character is 0x80
// or above and so cannot be mistaken for a quote, a backslash or a control character; such bytes
// are copied unescaped.
void appendJsonString(QByteArray& out, QStringView text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        // Where char is signed, a byte such as 0xc3 would be negative and would wrongly pass the
        // test for control characters below.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.append('\\').append(c);
        } else if (u < 0x20) {
            switch (c) {
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            // Byte 0x1b splits into 1 and b, so the four digits of the escape read 001b.
            default: out.append("\\u00").append(hex[u >> 4]).append(hex[u & 0xf]);
            }
        } else {
            out.append(c);
        }
    }
    out.append('"');
}

// Adds its own quotes and must produce the same text as the createdAt of toJson: UTC, whole
// seconds, ending in Z.
void appendIsoSeconds(QByteArray& out, const QDateTime& moment)
{
    const QDateTime utc = moment.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    char buffer[32];
    // A four-digit year gives 22 characters, quotes included; the returned length leaves out the
    // terminating zero.
    const int n = std::snprintf(buffer, sizeof buffer, "\"%04d-%02d-%02dT%02d:%02d:%02dZ\"", d.year(), d.month(),
                                d.day(), t.hour(), t.minute(), t.second());
    out.append(buffer, n);
}

} // namespace

QByteArray encodeHistoryList(const HistoryList& items)
{
    QByteArray out;
    // 256 bytes per entry is only an estimate to save reallocations; longer texts make the array
    // grow.
    out.reserve(items.size() * 256);
    out.append('[');
    for (qsizetype i = 0; i < items.size(); ++i) {
        const HistoryItem& item = items.at(i);
        if (i > 0) out.append(',');
        // Id and kind consist of plain hex digits, hyphens and fixed words, so they need no
        // escaping. The free texts below do, and go through appendJsonString.
        out.append("{\"id\":\"").append(canonicalUpperUuid(item.id).toLatin1()).append("\",\"kind\":\"");
        out.append(historyItemKindName(item.kind).toLatin1()).append("\",\"text\":");
        appendJsonString(out, item.text);
        if (item.imageFileName) {
            out.append(",\"imageFileName\":");
            appendJsonString(out, *item.imageFileName);
        }
        out.append(",\"sourceDevice\":");
        appendJsonString(out, item.sourceDevice);
        out.append(",\"createdAt\":");
        appendIsoSeconds(out, item.createdAt);
        if (item.contentHash) {
            out.append(",\"contentHash\":");
            appendJsonString(out, *item.contentHash);
        }
        out.append(item.isPinned ? ",\"isPinned\":true}" : ",\"isPinned\":false}");
    }
    out.append(']');
    return out;
}

// All or nothing: the first entry that fails makes the whole call return an error text, so a
// caller never receives a shortened list that it might save over the full one.
Expected<HistoryList, QString> decodeHistoryList(const QByteArray& bytes)
{
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) return error.errorString();
    if (!document.isArray()) return QStringLiteral("the history is not a list");
    HistoryList items;
    const QJsonArray array = document.array();
    items.reserve(array.size());
    for (const auto& element : array) {
        const auto item = element.isObject() ? HistoryItem::fromJson(element.toObject()) : std::nullopt;
        if (!item) return QStringLiteral("an entry could not be decoded");
        // An image name must stay inside the image folder.
        if (item->imageFileName
            && (item->imageFileName->isEmpty() || item->imageFileName->contains(u'/') || *item->imageFileName == u"."
                || *item->imageFileName == u".."))
            return QStringLiteral("an image entry names a file outside the image folder");
        items.append(*item);
    }
    return items;
}

// Keeps the relative order inside both halves, which the functions below rely on to preserve the
// user's sequence.
PinnedPartition pinnedPartition(const HistoryList& items)
{
    PinnedPartition result;
    for (const auto& item : items) (item.isPinned ? result.pinned : result.recent).append(item);
    return result;
}

// Puts the item at the head of the recent entries and removes older recent copies of the same
// content. Pinned entries do not count towards the limit. With limit 3 and recent a, b, c,
// inserting d gives d, a, b, while inserting b again gives b, a, c.
HistoryList insertingHistoryItem(const HistoryItem& item, const HistoryList& into, int limit)
{
    for (const auto& existing : into) {
        // Content that is already pinned stays where it is: no second copy is added and nothing is
        // reordered or trimmed.
        if (existing.isPinned && existing.holdsSameContent(item)) return into;
    }
    HistoryList remainder;
    remainder.reserve(into.size());
    for (const auto& existing : into) {
        if (existing.isPinned || !existing.holdsSameContent(item)) remainder.append(existing);
    }
    auto [pinned, recent] = pinnedPartition(remainder);
    // With no room for recent entries the new item is dropped too.
    if (limit < 1) return pinned;

    HistoryItem fresh = item;
    // The item lands in the recent part, so a pin flag brought along by the caller must not
    // survive.
    fresh.isPinned = false;
    HistoryList result = std::move(pinned);
    result.reserve(result.size() + std::min<qsizetype>(limit, recent.size() + 1));
    result.append(fresh);
    // The fresh item has used one place, which leaves limit - 1 for the older ones.
    for (qsizetype i = 0; i < recent.size() && i < limit - 1; ++i) result.append(recent.at(i));
    return result;
}

HistoryList applyingHistoryLimit(const HistoryList& items, int limit)
{
    auto [pinned, recent] = pinnedPartition(items);
    HistoryList result = std::move(pinned);
    // The clamp matters because mid treats a length of -1 as "up to the end", so a negative limit
    // would keep everything.
    result.append(recent.mid(0, std::max(limit, 0)));
    return result;
}

// Moves the entry to the head of the part it joins. With p pinned and a, b recent, toggling b
// gives b, p, a; toggling it again gives p, b, a, so the former place is not restored. No limit is
// applied, so unpinning can lengthen the recent part by one. An unknown id returns the list
// unchanged.
HistoryList togglingPinned(const QUuid& id, const HistoryList& in)
{
    const auto found = std::find_if(in.cbegin(), in.cend(), [&](const HistoryItem& i) { return i.id == id; });
    if (found == in.cend()) return in;
    HistoryItem toggled = *found;
    toggled.isPinned = !toggled.isPinned;

    HistoryList rest;
    for (const auto& item : in) {
        // Drops every entry with this id, so duplicates collapse into the one toggled copy.
        if (item.id != id) rest.append(item);
    }
    auto [pinned, recent] = pinnedPartition(rest);
    HistoryList result;
    if (toggled.isPinned) {
        result.append(toggled);
        result.append(pinned);
    } else {
        result.append(pinned);
        result.append(toggled);
    }
    result.append(recent);
    return result;
}

// An empty needle is found in any text; filterHistoryItems handles that case before it gets here.
bool containsIgnoringCase(const QString& haystack, const QString& needle, const QLocale& locale)
{
    // Plain ASCII on both sides folds the same in every language but Turkish and Azeri (dotted I).
    const auto ascii = [](const QString& s) {
        return std::all_of(s.cbegin(), s.cend(), [](QChar c) { return c.unicode() < 0x80; });
    };
    const auto language = locale.language();
    if (language != QLocale::Turkish && language != QLocale::Azerbaijani && ascii(needle) && ascii(haystack))
        return haystack.contains(needle, Qt::CaseInsensitive);

    // Folding both sides under the locale (then removing case-insensitive differences that
    // survive it, like the final sigma) follows the user's language; composed and decomposed
    // forms match because both sides are brought to the same normal form first.
    const auto fold = [&](const QString& s) {
        return locale.toLower(s.normalized(QString::NormalizationForm_C)).toCaseFolded();
    };
    return fold(haystack).contains(fold(needle));
}

// Searches the text and the source device, and either may match. A query of only white space
// returns the full list.
HistoryList filterHistoryItems(const HistoryList& items, const QString& query, const QLocale& locale)
{
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty()) return items;
    HistoryList result;
    for (const auto& item : items) {
        if (containsIgnoringCase(item.text, trimmed, locale)
            || containsIgnoringCase(item.sourceDevice, trimmed, locale))
            result.append(item);
    }
    return result;
}

// Fills the inline part first and cuts the rest into groups, the last of which may be short.
// Twelve items with 5 inline and groups of 4 give items 0 to 4, then 5 to 8, then 9 to 11.
MenuSections menuSections(const HistoryList& items, int inlineCount, int groupSize)
{
    MenuSections sections;
    if (items.isEmpty()) return sections;
    const qsizetype n = std::max(inlineCount, 1);
    // A group size of zero would keep the loop below from ever advancing.
    const qsizetype g = std::max(groupSize, 1);
    sections.inlineItems = items.mid(0, n);
    for (qsizetype start = n; start < items.size(); start += g) sections.groups.append(items.mid(start, g));
    return sections;
}

namespace {

// Lists the end position of each grapheme cluster. The start of the text is not included, so the
// size of the list equals the number of clusters, and empty text gives an empty list.
QList<qsizetype> graphemeBoundaries(const QString& text)
{
    QList<qsizetype> boundaries;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype pos = finder.toNextBoundary(); pos != -1; pos = finder.toNextBoundary()) boundaries.append(pos);
    return boundaries;
}

} // namespace

int userPerceivedLength(const QString& text) { return int(graphemeBoundaries(text).size()); }

// Counts clusters, not UTF-16 units, so the cut never separates a surrogate pair or a letter from
// its combining mark. It stops after count clusters instead of scanning the whole text.
QString userPerceivedPrefix(const QString& text, int count)
{
    if (count <= 0) return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        // The text is shorter than asked for; end already sits at its last boundary, so all of it
        // is returned.
        if (next == -1) break;
        end = next;
    }
    return text.left(end);
}

// The limit applies to the text before the dots: with maxLength 5, "clipboard" becomes "clipb...",
// eight characters in all.
QString menuTitle(const HistoryItem& item, int maxLength)
{
    if (maxLength < 1) return {};
    // QString::simplified only knows the white space of QChar::isSpace, which is the
    // Unicode White_Space set, so it covers every separator the title must fold.
    const QString oneLine = item.text.simplified();
    if (userPerceivedLength(oneLine) > maxLength)
        return userPerceivedPrefix(oneLine, maxLength) + QStringLiteral("...");
    return oneLine;
}

// Below 24 hours only elapsed time counts, even across midnight; from there on the calendar day in
// the given zone is tested first.
QString relativeHistoryTime(const QDateTime& from, const QDateTime& now, const QLocale& locale, const QTimeZone& zone)
{
    const qint64 s = from.secsTo(now);
    // A time later than now gives a negative difference and also reads "now".
    if (s < 60) return QStringLiteral("now");
    if (s < 3600) return QString::number(std::max<qint64>(s / 60, 1)) + u'm';
    if (s < 86400) return QString::number(std::max<qint64>(s / 3600, 1)) + u'h';
    const QDate fromDay = from.toTimeZone(zone).date();
    const QDate today = now.toTimeZone(zone).date();
    // Seen on Wednesday at 20:00, Tuesday 10:00 is 34 hours old and reads "Yesterday", whereas
    // Monday 22:00 is 46 hours old and falls through to "1d".
    if (fromDay.addDays(1) == today) return QStringLiteral("Yesterday");
    if (s >= 604800) return locale.toString(fromDay, QStringLiteral("MMM d"));
    return QString::number(s / 86400) + u'd';
}
