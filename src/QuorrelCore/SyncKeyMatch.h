#pragma once

#include <QByteArrayView>
#include <QStringList>

namespace SyncKeyMatch {

// True when at least one "ENC2:" payload is given and none of them opens with `key`.
// Without any such payload there is no evidence either way: false.
bool keyDoesNotMatch(const QStringList& remotePayloads, QByteArrayView key);

} // namespace SyncKeyMatch
