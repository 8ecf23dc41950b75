#include "processing/library_start.h"

#include "fetch/fetch.h"
#include "imaging/imaging.h"

namespace norvelle::processing {

LibraryStart::LibraryStart(Image image) {
    fetch::global_init();
    // Before a thread of the image library exists, so that the heap settings hold for every one.
    imaging::configure_heap();
    if (image == Image::InBackground)
        image_start_ = std::thread(imaging::global_init);
    else
        imaging::global_init();
}

LibraryStart::~LibraryStart() {
    if (image_start_.joinable()) image_start_.join();
}

}  // namespace norvelle::processing
