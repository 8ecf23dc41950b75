/*
 * Keeps a run folder's two text records: a journal with one line per downloaded picture, and the
 * settings of the run. Both have a header line, tab-separated fields and the same escapes, so
 * escaped and split_fields must stay inverses of each other. RunJournal opens its file when an
 * append finds it closed, then adds one flushed line per entry under a mutex. read_journal passes
 * over lines it cannot use, and what it returns is only a claim: entry_matches and
 * compressed_matches tell whether the file on disk still has the recorded size and SHA-256.
 */
#include "processing/run_journal.h"

#include <array>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/platform.h"
#include "common/sha256.h"

namespace norvelle::processing {
namespace {

// Readers compare the whole first line with these, so changing one makes the records already
// written under it unreadable.
constexpr const char* JOURNAL_HEADER = "norvelle-journal\t1";
constexpr const char* SETTINGS_HEADER = "norvelle-settings\t1";

// Fields are separated by tabs and lines by "\n"; both, and the backslash,
// are escaped inside a field so any title or address survives.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A tab becomes a backslash and the letter t, so a raw tab or line feed in the file can
        // only be a separator. The backslash itself is doubled, or a path with "\t" in it would
        // come back with a tab.
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// Splits a line into its unescaped fields; false for a broken escape.
bool split_fields(const std::string& line, std::vector<std::string>& fields) {
    // Starts with one empty field, so that n tabs give n + 1 fields and an empty line gives one.
    fields.assign(1, {});
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\') {
            // Steps on to the escaped character; a backslash with nothing after it means the line
            // is damaged.
            if (++i == line.size()) return false;
            switch (line[i]) {
                case '\\': fields.back() += '\\'; break;
                case 't': fields.back() += '\t'; break;
                case 'n': fields.back() += '\n'; break;
                case 'r': fields.back() += '\r'; break;
                default: return false;
            }
        } else {
            fields.back() += c;
        }
    }
    return true;
}

// The complete lines of a file: a last line without its line end is dropped.
std::vector<std::string> whole_lines(const std::string& path) {
    std::ifstream in(platform::to_path(path), std::ios::binary);
    std::vector<std::string> lines;
    if (!in) return lines;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool parse_dimension(const std::string& text, int& value) {
    // Nine digits at most keep the value under 2^31, so stoi cannot throw, and the digit test
    // refuses signs and blanks. Zero fails below, as no picture has a side of 0 pixels.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoi(text);
    return value > 0;
}

bool parse_size(const std::string& text, std::uint64_t& size) {
    // Nineteen digits at most stay below the 64-bit limit of about 1.8 × 10^19, so stoull cannot
    // overflow. Unlike a dimension, a size of 0 is accepted.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    size = std::stoull(text);
    return true;
}

// Lower-case digits only: file_matches compares digests as plain text, without folding case.
bool is_sha256_hex(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A relative, "/"-separated path that stays inside the run folder.
// The file column is relative to the run folder, written with the separator of
// the system that wrote it; a run folder moved between systems still resumes.
bool is_separator(char c) { return c == '/' || c == '\\'; }

std::size_t next_separator(const std::string& file, std::size_t start) {
    for (std::size_t i = start; i < file.size(); ++i)
        if (is_separator(file[i])) return i;
    return std::string::npos;
}

// Works on the text alone and does not look at the disk. A leading separator, a colon as in "C:",
// and the parts "." and ".." could lead out of the folder and are refused. Empty parts are refused
// too, so "a//b" and "a/" fail while "a/b.jpg" passes.
bool safe_relative(const std::string& file) {
    if (file.empty() || is_separator(file[0]) || file.find(':') != std::string::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = next_separator(file, start);
        const std::string part = file.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

}  // namespace

Expected<FileDigest> digest_file(const std::string& path) {
    std::ifstream in(platform::to_path(path), std::ios::binary);
    if (!in) return Error{"无法读取文件 " + path};
    Sha256 hash;
    std::array<char, 65536> buffer{};
    FileDigest digest;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually falls short and puts the stream in a failed state, yet its bytes
        // count, so gcount decides here. A file of 70,000 bytes arrives as 65,536 and then 4,464.
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        hash.add(buffer.data(), static_cast<std::size_t>(got));
        digest.size += static_cast<std::uint64_t>(got);
    }
    // Reaching the end also leaves the stream failed, so only bad() tells a real read error from a
    // finished file.
    if (in.bad()) return Error{"无法读取文件 " + path};
    digest.sha256 = hash.hex_result();
    return digest;
}

RunJournal::RunJournal(const std::string& run_dir) : path_(platform::join_path(run_dir, JOURNAL_FILE_NAME)) {}

// append calls this with the mutex held, so it takes no lock itself. The member stream is set only
// at the end: after a failure it is still closed, and the next append tries again.
Status RunJournal::open() {
    const std::string& path = path_;
    std::error_code ec;
    // Asked before the stream below creates the file; asked later, it would find one each time and
    // no journal would get its header.
    const bool fresh = !std::filesystem::exists(platform::to_path(path), ec);
    std::ofstream out(platform::to_path(path), std::ios::binary | std::ios::app);
    if (!out) return Error{"无法打开下载记录 " + path};
    if (fresh) {
        out << JOURNAL_HEADER << '\n';
        out.flush();
    } else {
        // A line cut off by a killed pass must not run into the next one.
        std::ifstream last(platform::to_path(path), std::ios::binary | std::ios::ate);
        // Stepping back one byte needs at least one byte to be there.
        if (last && last.tellg() > 0) {
            last.seekg(-1, std::ios::end);
            if (last.get() != '\n') out << '\n';
        }
        out.flush();
    }
    if (!out) return Error{"无法写入下载记录 " + path};
    out_ = std::move(out);
    return {};
}

std::string compression_key(PictureSize size, int img_height) {
    // A full-size picture depends on no setting; a display-size one on its height.
    if (size == PictureSize::Full) return "full";
    // Doubled in 64 bits, so that a large height cannot overflow an int. A height of 90 gives
    // "display 180", and a copy made for another height gets another key.
    return "display " + std::to_string(2LL * img_height);
}

Status RunJournal::append(const JournalEntry& e) {
    // Covers the opening as well as the line, so that threads appending at once neither open the
    // file twice nor mix their fields.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!out_.is_open()) {
        if (Status opened = open(); !opened) return opened;
    }
    // read_journal goes by position: these are its fields 0 to 5, and the compressed copy adds 6
    // to 11. Sizes and digests hold no character that needs escaping.
    out_ << escaped(e.sheet) << '\t' << escaped(e.cell) << '\t' << escaped(e.address) << '\t' << escaped(e.file)
         << '\t' << e.size << '\t' << e.sha256;
    if (const std::optional<CompressedCopy>& c = e.compressed)
        out_ << '\t' << escaped(c->file) << '\t' << c->size << '\t' << c->sha256 << '\t' << c->width << '\t'
             << c->height << '\t' << escaped(c->made_with);
    out_ << '\n';
    // Flushed for each entry, so that a pass killed later keeps the lines of the pictures it
    // already has. A failed stream is not cleared, so later appends report the failure too.
    out_.flush();
    if (!out_) return Error{"无法写入下载记录 " + path_};
    return {};
}

std::vector<JournalEntry> read_journal(const std::string& run_dir) {
    std::vector<JournalEntry> entries;
    const std::vector<std::string> lines = whole_lines(platform::join_path(run_dir, JOURNAL_FILE_NAME));
    // A run without a journal is no error here; it simply has no entries.
    if (lines.empty() || lines[0] != JOURNAL_HEADER) return entries;
    std::vector<std::string> f;
    // Entries keep the order of the file, and a cell recorded twice appears twice; choosing
    // between them is left to the caller.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Six fields, or twelve with the compressed picture.
        if (!split_fields(lines[i], f) || (f.size() != 6 && f.size() != 12)) continue;
        JournalEntry e{f[0], f[1], f[2], f[3], 0, f[5], std::nullopt};
        // The entry's size is 0 until parse_size fills it in. One unusable field drops this entry
        // alone, and the reading goes on with the next line.
        if (!parse_size(f[4], e.size) || !is_sha256_hex(e.sha256) || !safe_relative(e.file)) continue;
        if (f.size() == 12) {
            CompressedCopy c{f[6], 0, f[8], 0, 0, f[11]};
            // A copy the line cannot vouch for is only not reused; the download still is.
            if (parse_size(f[7], c.size) && is_sha256_hex(c.sha256) && safe_relative(c.file) &&
                parse_dimension(f[9], c.width) && parse_dimension(f[10], c.height))
                e.compressed = std::move(c);
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

namespace {

// Joins the path part by part, so that either separator in the record works on this system. It
// checks nothing itself and expects a path that safe_relative accepts.
std::string path_in(const std::string& run_dir, const std::string& file) {
    std::string path = run_dir;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = next_separator(file, start);
        path = platform::join_path(path, file.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) return path;
        start = end + 1;
    }
}

bool file_matches(const std::string& run_dir, const std::string& file, std::uint64_t size, const std::string& sha256) {
    // Checked again here, because an entry need not have come from read_journal.
    if (!safe_relative(file)) return false;
    const std::string path = path_in(run_dir, file);
    std::error_code ec;
    // The size first: a file of another size needs no hashing.
    const auto found = std::filesystem::file_size(platform::to_path(path), ec);
    if (ec || found != size) return false;
    const Expected<FileDigest> digest = digest_file(path);
    // The size is compared a second time because the file may change between the two looks. A file
    // that cannot be read counts as no match, not as an error.
    return digest && digest->size == size && digest->sha256 == sha256;
}

}  // namespace

std::string entry_path(const std::string& run_dir, const JournalEntry& entry) { return path_in(run_dir, entry.file); }

// Only builds the path, without asking whether the file is there; empty when the entry has no
// compressed copy.
std::string compressed_path(const std::string& run_dir, const JournalEntry& entry) {
    return entry.compressed ? path_in(run_dir, entry.compressed->file) : std::string();
}

// Hashes the whole file once its size agrees, so a call costs a full read of the picture.
bool entry_matches(const std::string& run_dir, const JournalEntry& entry) {
    return file_matches(run_dir, entry.file, entry.size, entry.sha256);
}

bool compressed_matches(const std::string& run_dir, const JournalEntry& entry) {
    return entry.compressed && file_matches(run_dir, entry.compressed->file, entry.compressed->size, entry.compressed->sha256);
}

Status write_run_settings(const std::string& run_dir, const RunSettings& s) {
    const std::string path = platform::join_path(run_dir, SETTINGS_FILE_NAME);
    std::ofstream out(platform::to_path(path), std::ios::binary | std::ios::trunc);
    // The stream is not tested before writing: after a failed open these lines do nothing, and the
    // check after close reports it.
    out << SETTINGS_HEADER << '\n'
        << "input_file\t" << escaped(s.input_file) << '\n'
        << "output_file\t" << escaped(s.output_file) << '\n'
        << setting_key(Setting::ImgHeight) << '\t' << s.settings.img_height << '\n'
        << setting_key(Setting::Placement) << '\t' << escaped(placement_name(s.settings.placement)) << '\n'
        << setting_key(Setting::PictureSize) << '\t' << picture_size_name(s.settings.picture_size) << '\n';
    if (s.settings.several_links != SeveralLinks::Skip)
        out << setting_key(Setting::SeveralLinks) << '\t' << several_links_name(s.settings.several_links) << '\n';
    // Pictures by code: where they come from and which columns, so a later pass looks the same way.
    if (s.settings.image_source != ImageSource::Cells) {
        out << setting_key(Setting::ImageSource) << '\t' << image_source_name(s.settings.image_source) << '\n';
        // The pointers lead into the caller's settings and are used only in this loop. An empty
        // value gets no line at all.
        const std::pair<Setting, const std::string*> fields[] = {
            {Setting::ImageFolder, &s.settings.image_folder}, {Setting::UrlTemplate, &s.settings.url_template},
            {Setting::CodeColumn, &s.settings.code_column}, {Setting::TargetColumn, &s.settings.target_column}};
        for (const auto& [setting, value] : fields)
            if (!value->empty()) out << setting_key(setting) << '\t' << escaped(*value) << '\n';
    }
    // Closing writes out what is still buffered, so a full disk may show only here; the test has
    // to follow it.
    out.close();
    if (!out) return Error{"无法写入运行设置 " + path};
    return {};
}

Expected<RunSettings> read_run_settings(const std::string& run_dir) {
    const std::string path = platform::join_path(run_dir, SETTINGS_FILE_NAME);
    const std::vector<std::string> lines = whole_lines(path);
    if (lines.empty() || lines[0] != SETTINGS_HEADER) return Error{"运行文件夹中没有可读的运行设置: " + path};
    std::map<std::string, std::string> values;
    std::vector<std::string> f;
    // A repeated key takes its last value. Lines that are not a pair are passed over, and so are
    // keys that nothing below looks up.
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (split_fields(lines[i], f) && f.size() == 2) values[f[0]] = f[1];
    RunSettings s;
    // Only these three are required; any other key may be missing and then leaves its setting as
    // RunSettings starts it.
    if (!values.count("input_file") || !values.count("output_file") || !values.count(setting_key(Setting::ImgHeight)))
        return Error{"运行设置不完整: " + path};
    s.input_file = values["input_file"];
    s.output_file = values["output_file"];
    // An earlier version kept the paths as typed. A relative one is looked for
    // beside the run folder first, where the output folder "." of a run in the
    // workbook's own folder puts it; else from the working folder, as before.
    for (std::string* path : {&s.input_file, &s.output_file}) {
        const auto native = platform::to_path(*path);
        if (native.empty() || native.is_absolute()) continue;
        std::error_code ec;
        // With the run folder "/data/goods_run" and the recorded path "goods.xlsx", this tries
        // "/data/goods.xlsx". A path that is not found there stays as recorded.
        const auto beside = std::filesystem::absolute(platform::to_path(run_dir), ec).parent_path() / native;
        if (!ec && std::filesystem::exists(beside, ec))
            *path = platform::native_separators(platform::to_utf8(beside.lexically_normal()));
    }
    // A run folder of an earlier version has no picture size: its pictures were full size.
    for (const Setting setting : {Setting::ImgHeight, Setting::Placement, Setting::PictureSize, Setting::ImageSource,
                                  Setting::ImageFolder, Setting::UrlTemplate, Setting::CodeColumn,
                                  Setting::TargetColumn, Setting::SeveralLinks}) {
        const auto found = values.find(setting_key(setting));
        if (found == values.end()) continue;
        // A value that cannot be parsed ends the reading with a message fitting its setting, so
        // that a later pass does not run with other options than the first.
        if (auto parsed = parse_setting(setting, found->second, s.settings); !parsed) {
            if (setting == Setting::Placement) return Error{"运行设置中的图片放置方式无效: " + found->second};
            if (setting == Setting::PictureSize) return Error{"运行设置中的图片尺寸无效: " + found->second};
            if (setting == Setting::SeveralLinks) return Error{"运行设置中的多个链接处理方式无效: " + found->second};
            if (setting != Setting::ImgHeight) return Error{"运行设置中的图片来源无效: " + parsed.error().message};
            return Error{"运行设置不完整: " + path};
        }
    }
    // These checks take the settings as a whole, so they wait until each value has been read.
    if (Status fits = check_image_source(s.settings); !fits) return Error{"运行设置中的图片来源无效: " + fits.error().message};
    if (Status fits = check_several_links(s.settings); !fits) return Error{"运行设置无效: " + fits.error().message};
    return s;
}

}  // namespace norvelle::processing
