/*
 * Merges a save's changes into the entry list of the input package and writes that list out
 * through a temporary file. assemble_package uses up the changed parts as it meets them, first as
 * replacements and then as additions, so each set of bytes is placed once. save_package then
 * writes the list beside the target and swaps the result into place. Entries built from media
 * point into the MediaItem objects, so those must stay alive and unmodified until the save
 * returns.
 */
#include "xlsx/package_assembly.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/platform.h"
#include "xlsx/relationships.h"

namespace norvelle::xlsx {

namespace {

// Gives a complete temporary file whose rename failed the name
// "{stem}_未保存{extension}" beside the target (or a numbered variant), and
// says where the content is.
std::string keep_unsaved(const std::string& temp, const std::filesystem::path& target) {
    // For "report.xlsx" the names tried are "report_未保存.xlsx", then "report_未保存_2.xlsx" and so on
    // up to "_20".
    const std::string stem = platform::to_utf8(target.stem());
    const std::string extension = platform::to_utf8(target.extension());
    for (int i = 1; i <= 20; ++i) {
        const std::string name = stem + "_未保存" + (i == 1 ? std::string() : "_" + std::to_string(i)) + extension;
        const std::string kept = platform::to_utf8(target.parent_path() / platform::to_path(name));
        if (platform::rename_no_replace(temp, kept))
            return "已保存的内容保留在 " + platform::native_separators(kept);
    }
    // With all twenty names refused, the content is still in the temporary file, so the message
    // gives that path.
    return "已保存的内容保留在 " + platform::native_separators(temp);
}

OutputEntry media_entry(const MediaItem& item) {
    OutputEntry out;
    out.name = item.part_name;
    // Formats that are compressed already are stored as they are.
    out.compress = item.content_type == "image/bmp" || item.content_type == "image/tiff";
    if (item.file_path.empty()) {
        out.kind = OutputEntry::Bytes;
        out.external_data = item.bytes.data();
        out.external_size = item.bytes.size();
    } else {
        out.kind = OutputEntry::File;
        out.file_path = item.file_path;
        out.file_size = item.size;
        out.file_sha256 = item.sha256;
    }
    return out;
}

}  // namespace

void PackageChanges::put(const std::string& name, std::string bytes) {
    // Assigning the pair replaces the spelling as well as the bytes.
    parts[lower_ascii(name)] = {name, std::move(bytes)};
}

std::vector<OutputEntry> assemble_package(const PackageReader& input, PackageChanges changes,
                                          const std::vector<std::string>& new_parts,
                                          const std::vector<MediaItem>& media) {
    auto& changed = changes.parts;
    std::vector<OutputEntry> entries;
    entries.reserve(input.entries().size() + changed.size() + media.size());
    for (std::size_t i = 0; i < input.entries().size(); ++i) {
        const PackageEntry& e = input.entries()[i];
        // `dropped` must already be lower-case, as only the entry's name is folded here. Bytes put
        // under the dropped name stay in `changed` and are appended later as a new part.
        if (!changes.dropped.empty() && lower_ascii(e.name) == changes.dropped) continue;
        OutputEntry out;
        out.name = e.name;
        auto it = changed.find(lower_ascii(e.name));
        if (!e.is_directory && it != changed.end()) {
            out.kind = OutputEntry::Bytes;
            out.bytes = std::move(it->second.second);
            // What is left in `changed` after this loop is new to the package.
            changed.erase(it);
        } else {
            out.kind = OutputEntry::CopyFromInput;
            out.input_index = i;
        }
        entries.push_back(std::move(out));
    }
    // Does nothing for a part without pending bytes, such as one that already replaced an input
    // entry. The final drain loop ends only because put keys each part by the lower-cased form of
    // its stored name.
    const auto take = [&](const std::string& name) {
        auto it = changed.find(lower_ascii(name));
        if (it == changed.end()) return;
        OutputEntry out;
        out.kind = OutputEntry::Bytes;
        out.name = it->second.first;
        out.bytes = std::move(it->second.second);
        entries.push_back(std::move(out));
        changed.erase(it);
    };
    for (const std::string& part : new_parts) {
        take(part);
        take(rels_part_for(part));
    }
    while (!changed.empty()) take(changed.begin()->second.first);
    for (const MediaItem& item : media) entries.push_back(media_entry(item));
    return entries;
}

Status save_package(const std::string& utf8_path, const PackageReader& input, std::vector<OutputEntry>& entries) {
    // Shared by all calls in the process, so two saves that read the same clock value still get
    // different temporary names.
    static std::atomic<unsigned> counter{0};
    const auto target = platform::to_path(utf8_path);
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string temp = platform::to_utf8(target.parent_path() /
                                               platform::to_path("." + platform::to_utf8(target.filename()) + "." +
                                                                 std::to_string(stamp) + "-" +
                                                                 std::to_string(counter++) + ".tmp"));
    Status written = write_package(temp, input, entries);
    if (!written) {
        // The error_code overload keeps a failed removal from throwing and hiding the write error.
        std::error_code ec;
        std::filesystem::remove(platform::to_path(temp), ec);
        return Error{"保存工作簿失败: " + utf8_path + ": " + written.error().message};
    }
    if (const Status replaced = platform::replace_file(temp, utf8_path); !replaced) {
        // The complete workbook is in the temporary file and may be the only copy
        // of the run's work: it stays, under a name a user recognises.
        return Error{"保存工作簿失败: " + utf8_path + ": " + replaced.error().message + "; " +
                     keep_unsaved(temp, target)};
    }
    return {};
}

}  // namespace norvelle::xlsx
