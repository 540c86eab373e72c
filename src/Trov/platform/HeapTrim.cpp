#include "HeapTrim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

HeapTrim::HeapTrim(std::chrono::milliseconds delay, QObject* parent)
    : QObject(parent)
{
    m_delay.setSingleShot(true);
    m_delay.setInterval(delay);
    connect(&m_delay, &QTimer::timeout, this, &HeapTrim::trim);
}

void HeapTrim::schedule() { m_delay.start(); }

void HeapTrim::trim()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    Q_EMIT trimmed();
}
