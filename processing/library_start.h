#pragma once
// The libraries every job uses, started once per process however often this
// runs: libcurl, then the image library (the heap settings, libvips, libheif,
// its warnings into our log). The window, its job thread and the command all
// start them here.
#include <thread>

namespace norvelle::processing {

class LibraryStart {
public:
    enum class Image {
        Now,           // started when the constructor returns
        InBackground,  // on a thread of its own while the caller goes on; the first image waits for it
    };
    explicit LibraryStart(Image image = Image::Now);
    // Waits for a start in the background.
    ~LibraryStart();
    LibraryStart(const LibraryStart&) = delete;
    LibraryStart& operator=(const LibraryStart&) = delete;

private:
    std::thread image_start_;
};

}  // namespace norvelle::processing
