#pragma once
// A folder of product pictures named by code (A1001.jpg, A1001-2.jpg,
// A1001_3.png, "A1001 (4).jpg", A1001（5）.jpg), indexed once per run and
// then looked up by code. Only what lies inside the folder is ever read: links
// and junctions that lead out of it are left out of the index, and a code is
// only a key into it, never a part of a path.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace norvelle::processing {

// A code as it is compared: blanks at either end trimmed, full-width letters,
// digits and signs and the ideographic space folded to their ASCII forms,
// ASCII letters lower-cased. "  Ａ１００１ " -> "a1001".
std::string fold_code(std::string_view code);

// Why a code can name no file ("" when it can): a path separator, "." or "..",
// a drive letter or stream colon, NUL or another control character.
std::string code_refusal(std::string_view code);

// The extensions a picture of the folder may have (compared without case).
bool has_image_extension(std::string_view file_name);

struct FolderMatch {
    std::string path;      // the file, UTF-8
    std::string relative;  // within the folder, '/' between its parts: "夏季/A1001-2.jpg"
    long number = 0;       // the number after the code; 0 for the plain name
    bool plain = true;     // the name is the code itself
};

class ImageFolder {
public:
    // Every file of `folder` and its subfolders with an image extension. Fails
    // when `folder` is no folder that can be read.
    static Expected<ImageFolder> index(const std::string& folder);

    // The files named by `code`, best first: the plain name, then by number;
    // names that match equally in path order. Empty for a refused code.
    std::vector<FolderMatch> find(std::string_view code) const;

    const std::string& folder() const { return folder_; }
    std::size_t file_count() const { return files_.size(); }
    // Links and junctions left out because they lead out of the folder (or nowhere).
    std::size_t links_refused() const { return links_refused_; }

    // Whether `path` still lies inside the folder as a file of its own (not a
    // link out of it): checked again when the file is taken, since the folder
    // may have changed since it was indexed.
    bool still_inside(const std::string& path) const;

private:
    struct File {
        std::string relative;
        long number = 0;  // of the numbered reading, if it has one
    };
    std::string folder_;
    std::string canonical_;  // the folder with every link resolved
    std::vector<File> files_;
    // By folded key: the plain reading (the whole name) and, for a name ending
    // in a separator and a number, the reading of the part before it.
    std::multimap<std::string, std::size_t> by_key_;
    std::size_t links_refused_ = 0;
};

}  // namespace norvelle::processing
