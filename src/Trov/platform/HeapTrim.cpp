#include "HeapTrim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#endif

HeapTrim::HeapTrim(std::chrono::milliseconds delay, QObject* parent)
    : QObject(parent)
{
    m_delay.setSingleShot(true);
    m_delay.setInterval(delay);
    connect(&m_delay, &QTimer::timeout, this, &HeapTrim::trimNow);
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

qint64 HeapTrim::releaseStartupPages()
{
    qint64 releasedKiB = 0;
#if defined(__linux__)
    // Read with a line buffer of our own: the whole file is half a megabyte of text.
    std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (!smaps) return 0;
    struct Mapping {
        std::uintptr_t start = 0, end = 0;
        bool candidate = false;
        qint64 rssKiB = 0, anonymousKiB = -1;
    } mapping;
    const auto release = [&releasedKiB](const Mapping& m) {
        // Anonymous pages in a file mapping are its copy-on-write pages: what the loader relocated
        // before it made the mapping read-only. Dropping those would lose the changes.
        if (!m.candidate || m.anonymousKiB != 0 || m.rssKiB == 0) return;
        if (madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) releasedKiB += m.rssKiB;
    };
    char line[512];
    while (std::fgets(line, sizeof line, smaps)) {
        std::uintptr_t start = 0, end = 0;
        char perms[5] = {};
        unsigned long long inode = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s %*s %*s %llu", &start, &end, perms, &inode) == 4) {
            release(mapping);
            // Read-only views of files, private or shared; never writable ones (the Wayland
            // buffers, the heap) and never anonymous memory or the kernel's [vdso]/[vvar].
            mapping = {start, end, perms[0] == 'r' && perms[1] == '-' && inode != 0, 0, -1};
            continue;
        }
        long long kib = 0;
        if (std::sscanf(line, "Rss: %lld kB", &kib) == 1) mapping.rssKiB = kib;
        else if (std::sscanf(line, "Anonymous: %lld kB", &kib) == 1) mapping.anonymousKiB = kib;
    }
    release(mapping);
    std::fclose(smaps);
#endif
    return releasedKiB;
}

void HeapTrim::schedule() { m_delay.start(); }

void HeapTrim::trimNow()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    Q_EMIT trimmed();
}
