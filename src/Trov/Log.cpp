#include "Log.h"

#include "QuorrelCore/DiagSanitizer.h"

Q_LOGGING_CATEGORY(lcSync, "quorrel.sync")

namespace {

// After scrubbing, control and format characters are shown as escapes, so a message can
// neither start a forged line nor reorder what a terminal shows.
QString escapedControls(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        if (category != QChar::Other_Control && category != QChar::Other_Format) {
            result += c;
        } else if (c == u'\n') {
            result += QStringLiteral("\\n");
        } else if (c == u'\r') {
            result += QStringLiteral("\\r");
        } else if (c == u'\t') {
            result += QStringLiteral("\\t");
        } else {
            result += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return result;
}

} // namespace

void Trov::log(const QString& message)
{
    qCInfo(lcSync).noquote() << escapedControls(DiagSanitizer::scrubLocal(message));
}
