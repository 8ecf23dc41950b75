#pragma once
// What a save writes and in which order, and the write itself: a temporary
// file beside the target, renamed into place when it is complete.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "xlsx/media_store.h"
#include "xlsx/package.h"

namespace norvelle::xlsx {

// The parts a save rewrites or adds, and an input entry it leaves out.
struct PackageChanges {
    std::map<std::string, std::pair<std::string, std::string>> parts;  // lower-case name -> name, bytes
    std::string dropped;                                                // lower-case name, or empty

    // A later put of the same part (in any case) replaces the earlier one.
    void put(const std::string& name, std::string bytes);
};

// The input's entries in their order, each copied with its compressed bytes or
// replaced, but for the dropped one; then the new parts: those of `new_parts`
// in its order, each followed by its relationships, then the rest by name;
// then the media.
std::vector<OutputEntry> assemble_package(const PackageReader& input, PackageChanges changes,
                                          const std::vector<std::string>& new_parts,
                                          const std::vector<MediaItem>& media);

// Writes the entries to a temporary file in the target's folder and renames
// it into place. When the rename fails the complete file is kept under a name
// a user recognises, and the message says where.
Status save_package(const std::string& utf8_path, const PackageReader& input, std::vector<OutputEntry>& entries);

}  // namespace norvelle::xlsx
