// history.json as HistoryStore loads it, then the list rules that run on what was loaded.

#include "FuzzSupport.h"

#include "QuorrelCore/HistoryItem.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::quietMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto decoded = decodeHistoryList(Fuzz::bytes(data, size));
    if (!decoded) return 0;
    const HistoryList& items = *decoded;

    // Whatever was read is written back on the next change and must read again. The first write
    // settles times to whole seconds; from then on the bytes stay the same.
    const QByteArray written = encodeHistoryList(items);
    const auto reread = decodeHistoryList(written);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(reread->size() == items.size());
    FUZZ_CHECK(encodeHistoryList(*reread) == written);
    // Texts come back as they were unless they hold a lone surrogate, which UTF-8 cannot carry.
    const auto sameText = [](const std::optional<QString>& before, const std::optional<QString>& after) {
        if (before.has_value() != after.has_value()) return false;
        return !before || !QStringView(*before).isValidUtf16() || *before == *after;
    };
    for (qsizetype i = 0; i < items.size(); ++i) {
        const HistoryItem& before = items[i];
        const HistoryItem& after = reread->at(i);
        FUZZ_CHECK(after.id == before.id && after.kind == before.kind && after.isPinned == before.isPinned);
        FUZZ_CHECK(sameText(before.text, after.text) && sameText(before.sourceDevice, after.sourceDevice));
        FUZZ_CHECK(sameText(before.imageFileName, after.imageFileName));
        FUZZ_CHECK(sameText(before.contentHash, after.contentHash));
        const qint64 milliseconds = before.createdAt.toMSecsSinceEpoch();
        FUZZ_CHECK(after.createdAt.toMSecsSinceEpoch() == milliseconds - (milliseconds % 1000 + 1000) % 1000);
    }

    constexpr int limit = 20;
    const HistoryList limited = applyingHistoryLimit(items, limit);
    FUZZ_CHECK(pinnedPartition(limited).pinned.size() == pinnedPartition(items).pinned.size());
    FUZZ_CHECK(pinnedPartition(limited).recent.size() <= limit);
    for (const HistoryItem& item : items.mid(0, 8)) {
        const QString title = menuTitle(item, 40);
        FUZZ_CHECK(userPerceivedLength(title) <= 43);
        const HistoryList inserted = insertingHistoryItem(item, items, limit);
        FUZZ_CHECK(pinnedPartition(inserted).recent.size() <= limit);
        (void)togglingPinned(item.id, items);
        (void)filterHistoryItems(items, item.text.left(6));
    }
    const MenuSections sections = menuSections(items, 10, 10);
    qsizetype shown = sections.inlineItems.size();
    for (const HistoryList& group : sections.groups) shown += group.size();
    FUZZ_CHECK(shown == items.size());
    return 0;
}
