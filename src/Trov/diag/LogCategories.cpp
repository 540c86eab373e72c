#include "LogCategories.h"

Q_LOGGING_CATEGORY(lcSync, "quorrel.sync")
Q_LOGGING_CATEGORY(lcDiag, "quorrel.diag")
