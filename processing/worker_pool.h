#pragma once
// The threads that prepare cells ahead of the walk's commits. Each has its own
// HTTP client and releases the image library's thread state when it ends.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fetch/fetch.h"

namespace norvelle::processing {

class WorkerPool {
public:
    using Work = std::function<void(fetch::Fetcher&)>;

    WorkerPool(int threads, const fetch::FetchOptions& options);
    // Runs what is still queued, then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(Work work);

private:
    void serve(fetch::FetchOptions options);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Work> queue_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace norvelle::processing
