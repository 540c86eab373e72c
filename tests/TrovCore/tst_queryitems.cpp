/*
 * Checks that values put into a query arrive as a single item, and that only plainly written UUIDs
 * pass as ids. QueryItems::join builds an address whose encoded text is compared exactly and whose
 * value is then decoded again. CanonicalUuid must give the same verdict from isValid and lowerCase
 * for each row.
 */
#include "TrovCore/CanonicalUuid.h"
#include "TrovCore/QueryItems.h"

#include <QtTest>

// Query values and ids that reach filters, topics and object paths.
class QueryItemsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void valuesArePercentEncoded_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("filter") << QStringLiteral("eq.0f8e-AB") << QStringLiteral("eq.0f8e-AB");
        // Many servers read a bare '+' in a query as a space, which would spoil the zone offset,
        // so it has to travel as %2B.
        QTest::newRow("plus of a zone") << QStringLiteral("gt.2025-01-01T00:00:00+00:00")
                                        << QStringLiteral("gt.2025-01-01T00%3A00%3A00%2B00%3A00");
        QTest::newRow("separators") << QStringLiteral("a&b=c#d") << QStringLiteral("a%26b%3Dc%23d");
        QTest::newRow("comma list") << QStringLiteral("created_at.desc,id.desc")
                                    << QStringLiteral("created_at.desc%2Cid.desc");
        QTest::newRow("space and unicode") << QStringLiteral("a b\u00e9") << QStringLiteral("a%20b%C3%A9");
        QTest::newRow("callback address")
            << QStringLiteral("quorrel://auth-callback") << QStringLiteral("quorrel%3A%2F%2Fauth-callback");
    }

    void valuesArePercentEncoded()
    {
        QFETCH(QString, value);
        QFETCH(QString, encoded);
        // The base ends in a slash and the path begins with one; the result must have just one
        // between "base" and "rest".
        const QUrl url = QueryItems::join(QUrl(QStringLiteral("https://x.test/base/")), QStringLiteral("/rest/v1/t"),
                                          {{QStringLiteral("k"), value}});
        QCOMPARE(url.toString(QUrl::FullyEncoded), QStringLiteral("https://x.test/base/rest/v1/t?k=") + encoded);
        // Decoding must give the value back unchanged, so nothing was encoded twice.
        QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("k"), QUrl::FullyDecoded), value);
    }

    void onlyCanonicalUuids_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("lower") << QStringLiteral("0f8e2a4c-1b2d-4e5f-8a9b-0c1d2e3f4a5b") << true;
        QTest::newRow("upper") << QStringLiteral("0F8E2A4C-1B2D-4E5F-8A9B-0C1D2E3F4A5B") << true;
        // QUuid itself would read the braced form, so a check that merely asks QUuid is too
        // lenient.
        QTest::newRow("braces") << QStringLiteral("{0f8e2a4c-1b2d-4e5f-8a9b-0c1d2e3f4a5b}") << false;
        QTest::newRow("filter injection") << QStringLiteral("0f8e2a4c-1b2d-4e5f-8a9b-0c1d2e3f4a5b&or=1") << false;
        QTest::newRow("no hyphens") << QStringLiteral("0f8e2a4c1b2d4e5f8a9b0c1d2e3f4a5b") << false;
        QTest::newRow("not hex") << QStringLiteral("0f8e2a4c-1b2d-4e5f-8a9b-0c1d2e3f4a5g") << false;
    }

    void onlyCanonicalUuids()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(CanonicalUuid::isValid(text), valid);
        // A refused id yields no lower-case text at all, so callers cannot go on with it by
        // mistake.
        QCOMPARE(CanonicalUuid::lowerCase(text).has_value(), valid);
        if (valid) QCOMPARE(*CanonicalUuid::lowerCase(text), text.toLower());
    }
};

QTEST_GUILESS_MAIN(QueryItemsTest)
#include "tst_queryitems.moc"
