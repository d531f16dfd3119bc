// Feeds arbitrary text to the Markdown block scanner: it must never crash, hang or read out of
// bounds, and whatever it returns must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "Zellori/ui/markdown/block_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const zellori::Block& block : zellori::Block::parse(text)) {
        if (const auto* heading = block.as<zellori::Block::Heading>()) {
            if (heading->level < 1 || heading->level > 6)
                std::abort();
        } else if (const auto* list = block.as<zellori::Block::List>()) {
            if (list->items.isEmpty())
                std::abort();
            for (const zellori::Block::Item& item : list->items) {
                if (item.depth < 0 || item.depth > 4 || item.marker.isEmpty())
                    std::abort();
            }
        } else if (const auto* table = block.as<zellori::Block::Table>()) {
            if (table->rows.isEmpty())
                std::abort();
        }
    }
    // The per-line helpers take any line, not only those the scanner hands them.
    (void)zellori::Block::heading(text);
    (void)zellori::Block::listItem(text);
    return 0;
}
