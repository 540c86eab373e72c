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

void HeapTrim::keepOneHeap()
{
#if defined(__GLIBC__)
    // glibc gives threads heaps of their own, and malloc_trim() leaves their free tops alone: a
    // screenshot read on a worker thread stayed in that thread's heap after it was freed, 4 MB
    // and more held for good. A handful of threads gain nothing from separate heaps.
    mallopt(M_ARENA_MAX, 1);
#endif
}

void HeapTrim::schedule() { m_delay.start(); }

void HeapTrim::trim()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    Q_EMIT trimmed();
}
