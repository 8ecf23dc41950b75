#pragma once
// Rectangles of cells (hyperlink ranges, large merges), found by a cell they contain.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace norvelle::xlsx {

// Rectangles of cells, found by a cell they contain in about log(rows) * log(n)
// steps however many there are: a segment tree over the rows whose nodes hold
// their rectangles ordered by first column, with the running farthest last column.
// Of rectangles that overlap (which the file format does not allow) any one is found.
class RectIndex {
public:
    struct Rect {
        std::uint32_t r1, c1, r2, c2;
        std::size_t id;
    };
    void build(std::vector<Rect> rects);
    bool empty() const { return entries_.empty(); }
    // The id of a rectangle that holds the cell.
    std::optional<std::size_t> find(std::uint32_t row, std::uint32_t col) const;

private:
    struct Entry {
        std::uint32_t node;
        std::uint32_t c1;
        std::uint32_t reach;  // the farthest c2 of this entry and those before it in its node
        std::size_t id;       // ... and the rectangle that reaches it
    };
    std::vector<Entry> entries_;  // by node, then c1
    std::vector<bool> has_node_;  // most nodes hold nothing: skip them without a search
};

}  // namespace norvelle::xlsx
