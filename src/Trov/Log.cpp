#include "Log.h"

Q_LOGGING_CATEGORY(lcSync, "quorrel.sync")

void Trov::log(const QString& message)
{
    qCInfo(lcSync).noquote() << message;
}
