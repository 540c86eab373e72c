#include "Log.h"

#include "QuorrelCore/DiagSanitizer.h"

namespace {

// After scrubbing, control and format characters are shown as escapes, so a message can
// neither start a forged line nor reorder what a terminal shows.
QString escapedControls(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t code = text[i].unicode();
        const bool pair = QChar::isHighSurrogate(code) && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        if (pair) code = QChar::surrogateToUcs4(text[i], text[i + 1]);
        const QChar::Category category = QChar::category(code);
        if (category != QChar::Other_Control && category != QChar::Other_Format) {
            result += text[i];
            if (pair) result += text[++i];
        } else if (code == u'\n') {
            result += QStringLiteral("\\n");
        } else if (code == u'\r') {
            result += QStringLiteral("\\r");
        } else if (code == u'\t') {
            result += QStringLiteral("\\t");
        } else {
            result += QStringLiteral("\\u{%1}").arg(uint(code), 4, 16, QLatin1Char('0'));
            if (pair) ++i;
        }
    }
    return result;
}

} // namespace

void Trov::log(const QString& message)
{
    qCInfo(lcSync).noquote() << escapedControls(DiagSanitizer::scrubLocal(message));
}
