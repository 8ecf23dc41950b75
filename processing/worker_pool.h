#pragma once
// The threads that prepare units ahead of the walk's commits. Each has a
// fetcher of its own (over the job's one network loop, or its own client when
// there is none), and releases the image library's thread state when it ends.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "processing/image_fetcher.h"

namespace norvelle::processing {

class WorkerPool {
public:
    using Work = std::function<void(ImageFetcher&)>;

    // `make` is called once on each thread; what it uses must outlive the pool.
    WorkerPool(int threads, std::function<std::unique_ptr<ImageFetcher>()> make);
    // Runs what is still queued, then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(Work work);

private:
    void serve(const std::function<std::unique_ptr<ImageFetcher>()>& make);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Work> queue_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace norvelle::processing
