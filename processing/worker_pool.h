#pragma once
// The threads that prepare cells ahead of the walk's commits. Each has a
// Fetcher of its own over the job's one network loop (or its own client when
// there is none), and releases the image library's thread state when it ends.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fetch/fetch.h"

namespace norvelle::processing {

class WorkerPool {
public:
    using Work = std::function<void(fetch::Fetcher&)>;

    // `network` may be empty; it must outlive the pool.
    WorkerPool(int threads, const fetch::FetchOptions& options, std::shared_ptr<fetch::Network> network);
    // Runs what is still queued, then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(Work work);

private:
    void serve(fetch::FetchOptions options, std::shared_ptr<fetch::Network> network);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Work> queue_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace norvelle::processing
