/*
 * Cleans text before it goes into diagnostic fields or local log lines, and turns errors and HTTP
 * error bodies into such fields. Text is first cut to a bounded length, then run through a fixed,
 * ordered list of expressions that each work on the previous one's output. scrub adds the
 * replacement of control characters and digit runs, while scrubLocal leaves both alone and also
 * serves as the test for error codes. The compiled expressions are the only shared state and are
 * constant once built.
 */
#include "DiagSanitizer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <cmath>
#include <vector>

namespace {

struct Rule {
    QRegularExpression expression;
    QString replacement;
};

// Case is ignored for every rule, so a class such as [A-Z] in a pattern also matches lower-case
// letters.
QRegularExpression compile(const QString& pattern)
{
    QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
    // Every pattern is a fixed text; one that does not compile is a programming error.
    if (!expression.isValid()) qFatal("invalid sanitizer expression: %s", qPrintable(pattern));
    expression.optimize();
    return expression;
}

struct Tables {
    std::vector<Rule> rules; // secret rules, then identifier rules, in order
    QRegularExpression errCode;

    Tables()
    {
        const QString id = QStringLiteral("[id]");
        const QString path = QStringLiteral("[path]");
        const QString secret = DiagSanitizer::redacted;
        const auto add = [this](const QString& pattern, const QString& replacement) {
            rules.push_back({compile(pattern), replacement});
        };
        add(QStringLiteral(R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]*)?)"), secret);
        add(QStringLiteral(R"((TROVENC|ENC2?:)\S*)"), secret);
        add(QStringLiteral(R"(\b[a-z][a-z0-9+.-]{1,24}://\S*)"), secret);
        add(QStringLiteral(R"([A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,})"), secret);
        add(QStringLiteral(R"((sb_publishable_|sb_secret_)\S*)"), secret);
        add(QStringLiteral(R"(bearer\s+\S+)"), secret);
        // Has to come before the last rule: a UUID is 36 characters of hex digits and hyphens,
        // which that rule would otherwise turn into the secret marker instead of "[id]".
        add(QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), id);
        // Needs at least two segments, so "/usr/lib" is replaced and a lone "/usr" stays. It also
        // precedes the last rule, whose character class contains "/" and would swallow long paths.
        add(QStringLiteral(R"(~?(/[^\s/:'"]+){2,}/?)"), path);
        // The catch-all for long unbroken tokens: 32 characters from this class are replaced, 31
        // are not.
        add(QStringLiteral("[A-Za-z0-9+/_=-]{32,}"), secret);
        // Anchored at both ends, because otherwise any long text that merely contains a short code
        // would match.
        errCode = compile(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_.:-]{1,48}")));
    }
};

const Tables& tables()
{
    static const Tables instance; // thread-safe, once per process
    return instance;
}

// QString::replace would read "\1" in a replacement as a back-reference; ours are literal
// texts without backslashes, but build the result by hand so that never matters.
void replaceAll(QString& text, const QRegularExpression& expression, const QString& replacement)
{
    // The text was made valid UTF-16 once (validUtf16); checking it again for every match
    // would make a text with many matches cost quadratic time.
    QRegularExpressionMatchIterator it = expression.globalMatch(text, 0, QRegularExpression::NormalMatch,
                                                                QRegularExpression::DontCheckSubjectStringMatchOption);
    if (!it.hasNext()) return;
    QString result;
    result.reserve(text.size());
    qsizetype last = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (match.capturedLength() == 0) continue;
        // Match positions refer to the untouched input, so the text between two matches is copied
        // from there and `text` is assigned only after the loop.
        result += QStringView(text).mid(last, match.capturedStart() - last);
        result += replacement;
        last = match.capturedEnd();
    }
    result += QStringView(text).mid(last);
    text = std::move(result);
}

// Lone surrogates become U+FFFD, so that the expressions may skip their own check.
void makeValidUtf16(QString& text)
{
    if (QStringView(text).isValidUtf16()) return;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
}

void applyRules(QString& text)
{
    // Must run before the rules, since replaceAll tells the expressions to skip their own UTF-16
    // check.
    makeValidUtf16(text);
    for (const Rule& rule : tables().rules) replaceAll(text, rule.expression, rule.replacement);
}

// Control (Cc) and format (Cf) characters, each replaced by one space; by code point, so a
// format character outside the basic plane also becomes one space.
void replaceControls(QString& target)
{
    const QStringView text(target);
    QString result;
    qsizetype copied = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.unicode() >= 0x20 && c.unicode() < 0x7f) continue; // printable ASCII, the common case
        const bool pair = c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const QChar::Category category = pair ? QChar::category(QChar::surrogateToUcs4(c, text[i + 1])) : c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format) {
            // A null result means that nothing has been replaced yet. If it is still null after
            // the loop, the target is left as it is without a copy.
            if (result.isNull()) result.reserve(text.size());
            result += text.mid(copied, i - copied);
            result += u' ';
            copied = i + (pair ? 2 : 1);
        }
        if (pair) ++i;
    }
    if (result.isNull()) return;
    result += text.mid(copied);
    // `text` is a view into target, so target may be overwritten only now, after the last read
    // through the view.
    target = std::move(result);
}

// Every run of four or more ASCII digits becomes one "#".
void replaceDigitRuns(QString& target)
{
    const QStringView text(target);
    QString result;
    qsizetype copied = 0;
    for (qsizetype i = 0; i < text.size();) {
        // isDigit also accepts digits of other scripts; the comparison with '9' limits the run to
        // ASCII. "id 12345 at 123" becomes "id # at 123".
        if (!text[i].isDigit() || text[i].unicode() > u'9') {
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < text.size() && text[end] >= u'0' && text[end] <= u'9') ++end;
        if (end - i >= 4) {
            if (result.isNull()) result.reserve(text.size());
            result += text.mid(copied, i - copied);
            result += u'#';
            copied = end;
        }
        i = end;
    }
    if (result.isNull()) return;
    result += text.mid(copied);
    target = std::move(result);
}

// Compares with scrubLocal rather than scrub, so a numeric code such as "10054" is not refused for
// its digit run. A code of 40 letters has the right shape but is refused, because the rule for
// long tokens changes it.
bool isAcceptableCode(const QString& trimmed)
{
    return tables().errCode.match(trimmed).hasMatch() && DiagSanitizer::scrubLocal(trimmed) == trimmed;
}

} // namespace

QString DiagSanitizer::firstCharacters(const QString& text, int count)
{
    // size() counts UTF-16 units and each character takes at least one, so a text this short
    // cannot hold more than `count` characters.
    if (text.size() <= count) return text;
    // Whether a position is a boundary depends on the text before it and the character at
    // it, so boundaries found inside a prefix hold for the whole text, except the prefix's
    // end. Most texts need only a short prefix; the whole text is the fallback.
    const auto cut = [&text, count](qsizetype length) -> std::optional<qsizetype> {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), length);
        qsizetype position = 0;
        for (int taken = 0; taken < count; ++taken) {
            position = finder.toNextBoundary();
            // A boundary at the prefix's end proves nothing, because the next unit may still
            // belong to the same character; the caller then retries with the whole text. A
            // negative position means that the text ran out before `count` characters.
            if (position < 0 || (position == length && length < text.size())) return std::nullopt;
        }
        return position;
    };
    // For a count of 64 the first try looks at 144 units, which is enough unless many characters
    // take several units.
    const qsizetype prefix = qsizetype(count) * 2 + 16;
    std::optional<qsizetype> position = prefix < text.size() ? cut(prefix) : std::nullopt;
    if (!position) position = cut(text.size());
    // No position after the full pass means fewer than `count` characters, so the text is returned
    // whole.
    return position ? text.left(*position) : text;
}

// The order matters. The first cut bounds the work of the expressions. Digit runs go after the
// rules, because a UUID whose digits had already become "#" would no longer be recognized. The cut
// to maxLength comes last, because an earlier one could shorten a token below the 32 characters
// its rule needs and let the rest through.
QString DiagSanitizer::scrub(const QString& text, int maxLength)
{
    QString result = firstCharacters(text, maxInputLength);
    replaceControls(result);
    applyRules(result);
    replaceDigitRuns(result);
    return firstCharacters(result, maxLength);
}

QString DiagSanitizer::scrubLocal(const QString& text)
{
    QString result = firstCharacters(text, maxInputLength);
    applyRules(result);
    return result;
}

std::optional<QString> DiagSanitizer::errorCode(const std::optional<QString>& code)
{
    if (!code) return std::nullopt;
    const QString trimmed = code->trimmed();
    if (!isAcceptableCode(trimmed)) return std::nullopt;
    return trimmed;
}

DiagFields DiagSanitizer::sanitize(const DiagFields& fields)
{
    DiagFields result;
    for (const auto& [key, value] : fields) {
        // The limit counts accepted fields, so an invalid key or a refused err_code does not use
        // up a place.
        if (!DiagNames::isValidKey(key) || int(result.size()) >= DiagNames::maxFields) continue;
        if (value.isString()) {
            // A code is kept whole or dropped, never partly replaced, since a code with a marker
            // inside would no longer identify the error.
            if (key == u"err_code") {
                if (std::optional<QString> code = errorCode(value.toString())) result.emplace(key, *code);
            } else {
                result.emplace(key, scrub(value.toString(), maxStringLength));
            }
        } else if (value.isDouble()) {
            // JSON has no form for NaN or infinity, so these become 0.0 and the key survives.
            result.emplace(key, std::isfinite(value.toDouble()) ? value.toDouble() : 0.0);
        } else {
            result.emplace(key, value);
        }
    }
    return result;
}

DiagFields DiagErrorFields::fields(const DiagError& error)
{
    DiagFields result{{QStringLiteral("err_type"), error.type}, {QStringLiteral("err_domain"), error.domain}};
    if (std::optional<QString> code = DiagSanitizer::errorCode(QString::number(error.code)))
        result.emplace(QStringLiteral("err_code"), *code);
    return result;
}

QString DiagErrorFields::shortDescription(const DiagError& error)
{
    return error.type + u' ' + error.domain + u' ' + QString::number(error.code);
}

DiagFields DiagErrorFields::httpBodyFields(const std::optional<QByteArray>& body)
{
    if (!body || body->isEmpty()) return {};
    // An object that runs past 16384 bytes is cut open, fails to parse and yields no fields at
    // all.
    const QJsonDocument document = QJsonDocument::fromJson(body->left(16384));
    if (!document.isObject()) return {};
    const QJsonObject object = document.object();

    const auto text = [&object](const char* key) -> std::optional<QString> {
        const QJsonValue value = object.value(QLatin1StringView(key));
        if (value.isString() && !value.toString().isEmpty()) return value.toString();
        if (value.isDouble()) {
            const QVariant number = value.toVariant();
            // Whole numbers are printed as integers, because the 'g' format below can switch to an
            // exponent and would turn 1000000 into "1e+06".
            if (number.typeId() == QMetaType::LongLong) return QString::number(number.toLongLong());
            return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
        }
        return std::nullopt;
    };

    DiagFields result;
    bool codeFromError = false;
    // The first key whose value passes errorCode wins; an unsuitable value lets the search go on.
    // With "error":"Not Found" and "statusCode":404, the space rules out the first, so err_code
    // becomes "404" and "Not Found" is left for err_msg.
    for (const char* key : {"error_code", "code", "error", "statusCode"}) {
        if (std::optional<QString> code = DiagSanitizer::errorCode(text(key))) {
            result.emplace(QStringLiteral("err_code"), *code);
            codeFromError = qstrcmp(key, "error") == 0;
            break;
        }
    }
    std::optional<QString> message = text("message");
    if (!message) message = text("msg");
    // "error" serves as the message only if it has not already supplied the code, so the same text
    // is not sent twice.
    if (!message && !codeFromError) message = text("error");
    if (message)
        result.emplace(QStringLiteral("err_msg"), DiagSanitizer::scrub(*message, DiagSanitizer::maxHTTPMessageLength));
    return result;
}
