/*
 * Checks the rules of a history list: inserting, limiting, pinning, filtering, splitting into menu
 * sections, titles, relative times and JSON. The functions under test take their input as
 * arguments, including the current time, locale and zone where these matter, so results don't
 * depend on the machine. listOf and texts translate between lists and a short notation in which a
 * star marks a pinned item, which lets whole lists be compared as strings. The _data functions
 * fill tables whose rows are run one by one by the test of the same name.
 */
#include "QuorrelCore/HistoryItem.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

// Whole seconds in UTC, so jsonRoundTrip can expect exactly 2024-05-01T09:30:00Z.
const QDateTime baseTime(QDate(2024, 5, 1), QTime(9, 30), QTimeZone::utc());

// Every call draws a new id, so two items with equal text can still be told apart. The insert and
// pin tests rely on this.
HistoryItem make(const QString& text, bool pinned = false, HistoryItemKind kind = HistoryItemKind::text,
                 std::optional<QString> hash = std::nullopt)
{
    return HistoryItem{.id = QUuid::createUuid(),
                       .kind = kind,
                       .text = text,
                       .sourceDevice = QStringLiteral("Studio"),
                       .createdAt = baseTime,
                       .contentHash = hash,
                       .isPinned = pinned};
}

// The reverse of listOf: a pinned "b" is written as "b*", so one comparison covers text, pin state
// and order.
QStringList texts(const HistoryList& list)
{
    QStringList result;
    for (const auto& item : list) result.append(item.text + (item.isPinned ? QStringLiteral("*") : QString()));
    return result;
}

// Builds a list from a compact description: "a b* c" is three texts, b pinned.
HistoryList listOf(const QString& description)
{
    HistoryList list;
    // Spaces separate the items, so a text built this way cannot contain one. Empty parts are
    // skipped, and an empty description gives an empty list.
    for (const QString& word : description.split(u' ', Qt::SkipEmptyParts)) {
        const bool pinned = word.endsWith(u'*');
        list.append(make(pinned ? word.chopped(1) : word, pinned));
    }
    return list;
}

} // namespace

class TestHistoryRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void insert_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("inserted");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("expected");
        // New items go above the unpinned ones, not at the end.
        QTest::newRow("new on top") << "a b"
                                    << "c" << 50 << QStringList{"c", "a", "b"};
        QTest::newRow("duplicate moves to top") << "x a"
                                                << "a" << 50 << QStringList{"a", "x"};
        // An unpinned copy would be moved to the top, but a pinned one leaves the list as it was.
        // Even x keeps its place before a*, so no sorting by pin takes place here.
        QTest::newRow("pinned duplicate: unchanged") << "x a*"
                                                     << "a" << 50 << QStringList{"x", "a*"};
        QTest::newRow("pinned first, then new") << "x p*"
                                                << "n" << 50 << QStringList{"p*", "n", "x"};
        // Pinned items don't use up the limit. With a limit of 2, p* and q* stay, n and a fill the
        // two unpinned places, and b and c are dropped.
        QTest::newRow("limit keeps pinned") << "a b c p* q*"
                                            << "n" << 2 << QStringList{"p*", "q*", "n", "a"};
        // With no unpinned places, the item just inserted is dropped too; a negative limit gives
        // the same result.
        QTest::newRow("limit 0 drops the new item") << "a p*"
                                                    << "n" << 0 << QStringList{"p*"};
        QTest::newRow("negative limit") << "a p*"
                                        << "n" << -3 << QStringList{"p*"};
        // The pin state of the incoming item is ignored, so inserting cannot add a pinned entry.
        QTest::newRow("inserted pinned is stored unpinned") << "a"
                                                            << "n*" << 50 << QStringList{"n", "a"};
        // One é is a single code point, the other an e with a combining accent. They count as the
        // same text, and the newly inserted spelling is the one that stays.
        QTest::newRow("canonical equivalence") << QString::fromUtf8("x caf\u00e9") << QString::fromUtf8("cafe\u0301")
                                               << 50 << QStringList{QString::fromUtf8("cafe\u0301"), "x"};
    }
    void insert()
    {
        QFETCH(QString, list);
        QFETCH(QString, inserted);
        QFETCH(int, limit);
        QFETCH(QStringList, expected);
        const HistoryList items = listOf(list);
        const HistoryItem item = listOf(inserted).first();
        const HistoryList result = insertingHistoryItem(item, items, limit);
        QCOMPARE(texts(result), expected);
        for (const auto& r : result) {
            // A duplicate must be replaced by the new item, not merely moved up, so the surviving
            // entry carries the new id. Pinned entries are left out because a pinned duplicate
            // keeps its old item.
            if (r.text == item.text && !r.isPinned && expected.contains(item.text)) QCOMPARE(r.id, item.id);
        }
    }

    void insertKindsAndHashes()
    {
        const HistoryItem file = make(QStringLiteral("/tmp/a.txt"), false, HistoryItemKind::file);
        const HistoryItem text = make(QStringLiteral("/tmp/a.txt"));
        // Equal text is a duplicate only within the same kind: a path copied as text doesn't
        // replace the file.
        QCOMPARE(insertingHistoryItem(text, {file}, 50).size(), 2);

        const HistoryItem image1 =
            make(QStringLiteral("Image 10x10"), false, HistoryItemKind::image, QStringLiteral("aa"));
        const HistoryItem sameBytes =
            make(QStringLiteral("Image 20x20"), false, HistoryItemKind::image, QStringLiteral("aa"));
        const HistoryItem sameLabel =
            make(QStringLiteral("Image 10x10"), false, HistoryItemKind::image, QStringLiteral("bb"));
        // For images the content hash decides and the label doesn't: equal hashes merge under
        // different labels, while different hashes stay apart under the same label.
        QCOMPARE(insertingHistoryItem(sameBytes, {image1}, 50).size(), 1);
        QCOMPARE(insertingHistoryItem(sameLabel, {image1}, 50).size(), 2);
    }

    void applyLimit()
    {
        // Pinned items are moved to the front in their own order, then the first two unpinned ones
        // follow: a and b stay, c goes.
        QCOMPARE(texts(applyingHistoryLimit(listOf("a p* b c q*"), 2)), (QStringList{"p*", "q*", "a", "b"}));
        QCOMPARE(texts(applyingHistoryLimit(listOf("a p*"), -1)), QStringList{"p*"});
    }

    void togglePin()
    {
        const HistoryList items = listOf("a b p*");
        // An unknown id changes nothing, not even the order, although p* stands last here.
        QCOMPARE(texts(togglingPinned(QUuid::createUuid(), items)), texts(items));
        // A newly pinned item goes to the top of the pinned group, so b* lands before p*.
        // Unpinning puts the item at the top of the unpinned group, so p lands before a and b.
        QCOMPARE(texts(togglingPinned(items[1].id, items)), (QStringList{"b*", "p*", "a"}));
        QCOMPARE(texts(togglingPinned(items[2].id, items)), (QStringList{"p", "a", "b"}));
        const HistoryList single = listOf("p* a");
        QCOMPARE(texts(togglingPinned(single[1].id, single)), (QStringList{"a*", "p*"}));
    }

    void filter_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        // A query of white space alone counts as no filter and returns everything, not nothing.
        QTest::newRow("blank query") << "  \n "
                                     << QStringList{"Hello", "world", QString::fromUtf8("Stra\u00dfe"),
                                                    QString::fromUtf8("cafe\u0301")};
        QTest::newRow("case-insensitive") << "HELLO" << QStringList{"Hello"};
        // Every item matches through its source device: the first has "Studio-Mac", the others
        // "Studio", and neither needs to match in full.
        QTest::newRow("device name") << "STUD"
                                     << QStringList{"Hello", "world", QString::fromUtf8("Stra\u00dfe"),
                                                    QString::fromUtf8("cafe\u0301")};
        QTest::newRow("trimmed") << "  wor " << QStringList{"world"};
        // The query has a composed capital É and the item an e with a combining accent, so both
        // case and Unicode form have to be evened out before comparing.
        QTest::newRow("composed matches decomposed")
            << QString::fromUtf8("CAF\u00c9") << QStringList{QString::fromUtf8("cafe\u0301")};
        QTest::newRow("no match") << "zzz" << QStringList{};
    }
    void filter()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        HistoryList items{make(QStringLiteral("Hello")), make(QStringLiteral("world")),
                          make(QString::fromUtf8("Stra\u00dfe")), make(QString::fromUtf8("cafe\u0301"))};
        items[0].sourceDevice = QStringLiteral("Studio-Mac");
        QCOMPARE(texts(filterHistoryItems(items, query, QLocale(QLocale::English))), expected);
    }

    // Turkish lowers dotted İ to a plain i. The general rule gives an i with a combining dot,
    // which would not match "istanbul", so the locale passed in has to be used for the case
    // change.
    void turkishLocale()
    {
        const HistoryList items{make(QStringLiteral("istanbul"))};
        QCOMPARE(filterHistoryItems(items, QString::fromUtf8("\u0130STANBUL"), QLocale(QLocale::Turkish)).size(), 1);
    }

    void sections_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("inlineCount");
        QTest::addColumn<int>("groupSize");
        QTest::addColumn<int>("expectedInline");
        QTest::addColumn<QList<int>>("expectedGroups");
        QTest::newRow("empty") << 0 << 9 << 10 << 0 << QList<int>{};
        // Nine items go inline, and the remaining 16 are cut into groups of 10 and 6.
        QTest::newRow("25 items") << 25 << 9 << 10 << 9 << QList<int>{10, 6};
        // When nothing remains, there must be no group at all rather than an empty one. With 19
        // items the rest fills exactly one group, and no empty second one may follow.
        QTest::newRow("9 items") << 9 << 9 << 10 << 9 << QList<int>{};
        QTest::newRow("19 items") << 19 << 9 << 10 << 9 << QList<int>{10};
        // Sizes below one are raised to one: of three items one is inline and two form a group. A
        // group size of 0 likewise gives groups of one.
        QTest::newRow("inline 0 means 1") << 3 << 0 << 10 << 1 << QList<int>{2};
        QTest::newRow("group 0 means 1") << 3 << 1 << 0 << 1 << QList<int>{1, 1};
    }
    void sections()
    {
        QFETCH(int, count);
        QFETCH(int, inlineCount);
        QFETCH(int, groupSize);
        QFETCH(int, expectedInline);
        QFETCH(QList<int>, expectedGroups);
        HistoryList items;
        for (int i = 0; i < count; ++i) items.append(make(QString::number(i)));
        const MenuSections s = menuSections(items, inlineCount, groupSize);
        QCOMPARE(s.inlineItems.size(), expectedInline);
        QList<int> sizes;
        for (const auto& g : s.groups) sizes.append(int(g.size()));
        QCOMPARE(sizes, expectedGroups);
        // Confirms that the inline part starts at the front of the list. The guard is needed
        // because an empty list has no first item.
        if (count > 0) QCOMPARE(s.inlineItems.first().id, items.first().id);
    }

    void title_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maxLength");
        QTest::addColumn<QString>("expected");
        QTest::newRow("white space folded") << "  hello\n\tworld  " << 50 << "hello world";
        // The dots come on top of the limit: 50 letters are kept and the result is 53 long. A text
        // of exactly 50 is not shortened.
        QTest::newRow("60 letters") << QString(60, u'a') << 50 << QString(50, u'a') + "...";
        QTest::newRow("exactly 50") << QString(50, u'a') << 50 << QString(50, u'a');
        QTest::newRow("only white space") << " \n\t " << 50 << "";
        // At zero the title is empty, without the dots that otherwise mark a cut.
        QTest::newRow("max 0") << "abc" << 0 << "";
        // The em space and no-break space next to each other fold into one plain space, and the
        // line separator becomes one too.
        QTest::newRow("unicode white space") << QString::fromUtf8("a\u2003\u00a0b\u2028c") << 50 << "a b c";
        // Three family emoji of several code points each count as three characters.
        const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        // Each family is five code points, or eight UTF-16 units. Cutting by units at 2 would keep
        // only the first emoji; here two whole families stay, followed by the dots.
        QTest::newRow("grapheme clusters") << family + family + family << 2 << family + family + "...";
        // Six UTF-16 units but three characters, so the text fits a limit of 3 uncut.
        QTest::newRow("combining marks") << QString::fromUtf8("e\u0301e\u0301e\u0301") << 3
                                         << QString::fromUtf8("e\u0301e\u0301e\u0301");
    }
    void title()
    {
        QFETCH(QString, text);
        QFETCH(int, maxLength);
        QFETCH(QString, expected);
        QCOMPARE(menuTitle(make(text), maxLength), expected);
    }

    void relativeTime_data()
    {
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("expected");
        const QDateTime now(QDate(2024, 5, 10), QTime(12, 0), QTimeZone::utc());
        // Less than a minute reads "now", and so does a time in the future, for instance when
        // another device's clock runs ahead.
        QTest::newRow("59 s") << now.addSecs(-59) << now << "now";
        QTest::newRow("future") << now.addSecs(500) << now << "now";
        QTest::newRow("60 s") << now.addSecs(-60) << now << "1m";
        // Units are rounded down: 3599 seconds are 59 full minutes, and one second more turns to
        // hours.
        QTest::newRow("3599 s") << now.addSecs(-3599) << now << "59m";
        QTest::newRow("3600 s") << now.addSecs(-3600) << now << "1h";
        QTest::newRow("23 h same day") << QDateTime(QDate(2024, 5, 10), QTime(0, 30), QTimeZone::utc())
                                       << QDateTime(QDate(2024, 5, 10), QTime(23, 30), QTimeZone::utc()) << "23h";
        // Thirty hours before noon on May 10 is 06:00 on May 9, the previous calendar day, so the
        // word replaces the hour count. The row above stays in hours because both times fall on
        // one date.
        QTest::newRow("30 h, previous day") << now.addSecs(-30 * 3600) << now << "Yesterday";
        QTest::newRow("3 days") << now.addDays(-3) << now << "3d";
        // From seven days on, a date is shown instead of a day count: May 10 less 7 is May 3.
        QTest::newRow("7 days") << now.addDays(-7) << now << "May 3";
        QTest::newRow("60 days") << now.addDays(-60) << now << "Mar 11";
    }
    void relativeTime()
    {
        QFETCH(QDateTime, from);
        QFETCH(QDateTime, now);
        QFETCH(QString, expected);
        QCOMPARE(relativeHistoryTime(from, now, QLocale(QLocale::English), QTimeZone::utc()), expected);
    }

    void relativeTimeUsesZoneAndLocale()
    {
        // 33 hours apart: in UTC the day before, in UTC-1 two calendar days apart.
        const QDateTime now(QDate(2024, 5, 10), QTime(9, 0), QTimeZone::utc());
        const QDateTime from = now.addSecs(-33 * 3600);
        QCOMPARE(relativeHistoryTime(from, now, QLocale(QLocale::English), QTimeZone::utc()),
                 QStringLiteral("Yesterday"));
        // In this zone the times are May 8 at 23:00 and May 10 at 08:00, so "Yesterday" no longer
        // applies. The count is of full 24-hour spans, and 33 hours hold one, hence "1d" despite
        // two calendar days.
        QCOMPARE(relativeHistoryTime(from, now, QLocale(QLocale::English), QTimeZone(-3600)), QStringLiteral("1d"));
        // The month name follows the locale, but the order of month and day doesn't.
        QCOMPARE(relativeHistoryTime(now.addDays(-8), now, QLocale(QLocale::German), QTimeZone::utc()),
                 QStringLiteral("Mai 2"));
    }

    void json_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<bool>("pinned");
        // Holds the required fields except kind, which each row adds. Rows that lack or spoil one
        // of these fields have to spell out the whole object.
        const QByteArray base = "\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"text\":\"hi\",\"sourceDevice\":"
                                "\"Mac\",\"createdAt\":\"2024-05-01T09:30:00Z\"";
        // A missing isPinned is accepted and read as false.
        QTest::newRow("minimal text") << "{" + base + ",\"kind\":\"text\"}" << true << false;
        QTest::newRow("pinned") << "{" + base + ",\"kind\":\"text\",\"isPinned\":true}" << true << true;
        QTest::newRow("unknown kind") << "{" + base + ",\"kind\":\"video\"}" << false << false;
        QTest::newRow("missing text") << QByteArray(
            "{\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"kind\":\"text\",\"sourceDevice\":\"Mac\",\"createdAt\":"
            "\"2024-05-01T09:30:00Z\"}")
                                      << false << false;
        // A pin of the wrong type rejects the whole item; it is not treated like a missing one.
        QTest::newRow("mistyped pin") << "{" + base + ",\"kind\":\"text\",\"isPinned\":\"yes\"}" << false << false;
        QTest::newRow("bad id") << QByteArray("{\"id\":\"nope\",\"kind\":\"text\",\"text\":\"a\",\"sourceDevice\":"
                                              "\"Mac\",\"createdAt\":\"2024-05-01T09:30:00Z\"}")
                                << false << false;
    }
    void json()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        QFETCH(bool, pinned);
        const auto item = HistoryItem::fromJson(QJsonDocument::fromJson(json).object());
        QCOMPARE(item.has_value(), decodes);
        if (item) QCOMPARE(item->isPinned, pinned);
    }

    void fileEncodingMatchesJson()
    {
        // Quotes, a backslash, control characters and a character outside the basic plane all need
        // correct escaping or encoding. With the optional fields set here and absent in the second
        // item, both forms are covered.
        HistoryItem odd = make(QString::fromUtf8("quote \" backslash \\ tab\t nl\n bell\x07 \u00e9 \U0001F600"));
        odd.contentHash = QStringLiteral("ab");
        odd.imageFileName = QStringLiteral("X.png");
        const HistoryList items{odd, make(QStringLiteral("plain"), true)};
        const QByteArray encoded = encodeHistoryList(items);
        QJsonParseError error;
        const QJsonArray parsed = QJsonDocument::fromJson(encoded, &error).array();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(parsed.size(), 2);
        // Compares parsed objects instead of bytes, so the encoder may order or escape fields
        // differently from QJsonDocument as long as the content is equal.
        QCOMPARE(parsed[0].toObject(), odd.toJson());
        QCOMPARE(parsed[1].toObject(), items[1].toJson());
        QCOMPARE(encodeHistoryList({}), QByteArray("[]"));
    }

    void jsonRoundTrip()
    {
        HistoryItem image = make(QStringLiteral("Image 640x480"), true, HistoryItemKind::image, QString(64, u'a'));
        // Has to follow make(), because the name is derived from the id drawn there.
        image.imageFileName = canonicalUpperUuid(image.id) + QStringLiteral(".png");
        const QJsonObject object = image.toJson();
        QCOMPARE(object.value(u"createdAt").toString(), QStringLiteral("2024-05-01T09:30:00Z"));
        QCOMPARE(object.value(u"id").toString(), canonicalUpperUuid(image.id));
        QCOMPARE(HistoryItem::fromJson(object), std::optional<HistoryItem>(image));
        const QJsonObject text = make(QStringLiteral("a")).toJson();
        // Unset optional fields are left out entirely, while isPinned is written even when false.
        QVERIFY(!text.contains(u"imageFileName"));
        QVERIFY(!text.contains(u"contentHash"));
        QVERIFY(text.contains(u"isPinned"));
    }
};

QTEST_APPLESS_MAIN(TestHistoryRules)
#include "tst_historyrules.moc"
