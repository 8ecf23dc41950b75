#pragma once
// What a run folder keeps for a later pass: the run's settings, written once
// at the start, and the download journal, one line per download as soon as it
// has arrived whole and its picture is made (in any order), appended and
// flushed line by line so that a killed process leaves a usable journal. A
// second pass (retry or continuation) reuses every download whose file still
// matches its line, and its compressed picture when that matches too and was
// made at the run's settings; it fetches only the rest.
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "processing/run_folder.h"
#include "processing/settings.h"

namespace norvelle::processing {

// The picture made from a download, as a later pass may place it again
// without compressing it anew.
struct CompressedCopy {
    std::string file;  // relative to the run folder: "压缩后图片/3_2_Sheet1.jpg"
    std::uint64_t size = 0;
    std::string sha256;
    int width = 0;   // the picture's size as placed (a display-size copy's full size)
    int height = 0;
    std::string made_with;  // compression_key of the settings it was made at
};

struct JournalEntry {
    std::string sheet;    // the sheet's title as stored
    std::string cell;     // "B3"
    std::string address;
    std::string file;     // relative to the run folder, "/"-separated: "原图/3_2_Sheet1.png"
    std::uint64_t size = 0;
    std::string sha256;   // lower-case hex, as the workbook's media store hashes pictures
    std::optional<CompressedCopy> compressed;  // none in lines of earlier versions
};

// What of the run's settings a compressed picture depends on: "full", or
// "display {target height}".
std::string compression_key(PictureSize size, int img_height);

struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;
};

// Size and SHA-256 of a file, read in pieces.
Expected<FileDigest> digest_file(const std::string& path);

// The journal of one run folder, appended to. The file is made (or an
// earlier pass's opened) with the first line, so a run without downloads leaves none.
class RunJournal {
public:
    explicit RunJournal(const std::string& run_dir);

    // One line, flushed before returning; from any thread.
    Status append(const JournalEntry& entry);

private:
    Status open();
    std::mutex mutex_;
    std::string path_;
    std::ofstream out_;
};

// Every whole line of the run folder's journal, in order; none when there is
// no journal. A line cut off by a killed process, or otherwise unreadable, is skipped.
std::vector<JournalEntry> read_journal(const std::string& run_dir);

// Whether the entry's file exists in the run folder with the size and hash of its line.
bool entry_matches(const std::string& run_dir, const JournalEntry& entry);
// The same for its compressed picture; false when it has none.
bool compressed_matches(const std::string& run_dir, const JournalEntry& entry);

// The path of an entry's file in the run folder, and of its compressed picture.
std::string entry_path(const std::string& run_dir, const JournalEntry& entry);
std::string compressed_path(const std::string& run_dir, const JournalEntry& entry);

// What a later pass needs to run the job again the same way: the settings
// that shape the output (the number of workers does not).
struct RunSettings {
    std::string input_file;
    std::string output_file;  // the folder the run folder was made in
    JobSettings settings;
};

Status write_run_settings(const std::string& run_dir, const RunSettings& settings);
Expected<RunSettings> read_run_settings(const std::string& run_dir);

}  // namespace norvelle::processing
