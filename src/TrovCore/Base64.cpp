/*
 * Converts bytes to Base64 text through Qt and reads it back with a table-driven decoder of its
 * own. The table is built at compile time and gives -1 for characters outside the alphabet, which
 * makes decoding stop with nullopt.
 */
#include "Base64.h"

#include <array>

namespace {

constexpr std::array<qint8, 128> decodingTable()
{
    std::array<qint8, 128> table{};
    table.fill(-1);
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[std::size_t(alphabet[i])] = qint8(i);
    return table;
}

constexpr auto table = decodingTable();

int sextet(QChar c)
{
    const char16_t u = c.unicode();
    // The range check keeps non-ASCII characters from indexing past the table.
    return u < 128 ? table[u] : -1;
}

} // namespace

namespace Base64 {

QString encode(QByteArrayView bytes)
{
    // fromRawData borrows the bytes without copying; toBase64 then creates a new array.
    return QString::fromLatin1(QByteArray::fromRawData(bytes.data(), bytes.size()).toBase64());
}

std::optional<QByteArray> decodeStrict(QStringView text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    qsizetype padding = 0;
    if (text.endsWith(u'=')) padding = text.endsWith(u"==") ? 2 : 1;
    // The loop fills exactly this size. "TWE=" has one padding character, so 3 - 1 = 2 bytes
    // result: "Ma".
    QByteArray out(text.size() / 4 * 3 - padding, Qt::Uninitialized);
    char* write = out.data();
    const QChar* read = text.data();
    for (qsizetype i = 0; i < text.size(); i += 4) {
        // Only the last group may be short, so a "=" anywhere earlier reaches sextet and fails.
        const qsizetype dataChars = i + 4 == text.size() ? 4 - padding : 4;
        quint32 group = 0;
        for (qsizetype j = 0; j < 4; ++j) {
            int value = 0;
            if (j < dataChars) {
                value = sextet(read[i + j]);
                if (value < 0) return std::nullopt;
            }
            group = (group << 6) | quint32(value);
        }
        *write++ = char(group >> 16);
        if (dataChars > 2) *write++ = char(group >> 8);
        if (dataChars > 3) *write++ = char(group);
    }
    return out;
}

} // namespace Base64
