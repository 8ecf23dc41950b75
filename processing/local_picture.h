#pragma once
// A picture of the code folder as a row's download: copied into the run's
// originals folder under the cell's download name (never linked: the user's
// file must not share its bytes with anything the run writes), hashed on the
// way, and checked by its first bytes as a downloaded body is. The rest of the
// cell's steps then take it as they take a download.
#include <string>

#include "fetch/fetch.h"
#include "processing/image_folder.h"

namespace norvelle::processing {

// `source` is a file the folder's index found; `target` the download name in
// the originals folder. A file that has since become a link out of the folder,
// one past the download limit, or one whose content is no picture fails with
// its reason (kind NotImage for the last) and leaves no file at `target`.
fetch::DownloadResult take_local_picture(const ImageFolder& folder, const std::string& source,
                                         const std::string& target, std::uint64_t max_bytes = fetch::MAX_DOWNLOAD_BYTES);

}  // namespace norvelle::processing
