/*
 * Splits each rectangle's rows over nodes of a binary tree, sorts the pieces, and answers a lookup
 * by climbing from the row's leaf to the root. Each build replaces the previous index.
 */
#include "xlsx/rect_index.h"

#include <algorithm>
#include <utility>

#include "xlsx/cell_reference.h"

namespace norvelle::xlsx {

namespace {
constexpr std::uint32_t kRowTreeLeaves = kMaxRow;  // a power of two: rows 1..kMaxRow are leaves
}  // namespace

void RectIndex::build(std::vector<Rect> rects) {
    entries_.clear();
    for (const Rect& r : rects) {
        // The nodes whose row ranges together make up r1..r2 exactly.
        std::uint32_t lo = r.r1 - 1 + kRowTreeLeaves, hi = r.r2 + kRowTreeLeaves;
        // hi is exclusive. With 8 leaves, rows 2..5 start as 9..13: nodes 9 (row 2) and 12 (row 5)
        // are taken, then node 5 (rows 3 and 4) one level up, and both ends meet at 3.
        while (lo < hi) {
            if (lo & 1) entries_.push_back({lo++, r.c1, r.c2, r.id});
            if (hi & 1) entries_.push_back({--hi, r.c1, r.c2, r.id});
            lo >>= 1;
            hi >>= 1;
        }
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.node != b.node ? a.node < b.node : (a.c1 != b.c1 ? a.c1 < b.c1 : a.id < b.id);
    });
    has_node_.assign(entries_.empty() ? 0 : 2 * std::size_t{kRowTreeLeaves}, false);
    for (const Entry& e : entries_) has_node_[e.node] = true;
    for (std::size_t i = 1; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        const Entry& prev = entries_[i - 1];
        // Columns 1..10 followed by 3..5 leave the second entry with reach 10 and the first id, so
        // a single probe for column 7 finds the first rectangle. Its c1 cannot exceed col, because
        // the sort puts smaller c1 first.
        if (prev.node == e.node && prev.reach >= e.reach) {
            e.reach = prev.reach;
            e.id = prev.id;
        }
    }
}

std::optional<std::size_t> RectIndex::find(std::uint32_t row, std::uint32_t col) const {
    if (entries_.empty() || row < 1 || row > kMaxRow) return std::nullopt;
    for (std::uint32_t node = row - 1 + kRowTreeLeaves; node >= 1; node >>= 1) {
        if (!has_node_[node]) continue;
        // The last entry of the node with c1 <= col: the farthest reach of all of them.
        auto it = std::upper_bound(entries_.begin(), entries_.end(), std::make_pair(node, col),
                                   [](const std::pair<std::uint32_t, std::uint32_t>& v, const Entry& e) {
                                       return v.first != e.node ? v.first < e.node : v.second < e.c1;
                                   });
        if (it == entries_.begin()) continue;
        --it;
        if (it->node == node && it->reach >= col) return it->id;
    }
    return std::nullopt;
}

}  // namespace norvelle::xlsx
