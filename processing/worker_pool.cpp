/*
 * Worker threads take posted work from one queue, oldest first, and hand each item their own
 * fetcher.
 */
#include "processing/worker_pool.h"

#include "imaging/imaging.h"

namespace norvelle::processing {

WorkerPool::WorkerPool(int threads, std::function<std::unique_ptr<ImageFetcher>()> make) {
    threads_.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, make] { serve(make); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkerPool::post(Work work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(work));
    }
    ready_.notify_one();
}

void WorkerPool::serve(const std::function<std::unique_ptr<ImageFetcher>()>& make) {
    {
        // Lives in the inner block so that it is destroyed before thread_shutdown() runs.
        const std::unique_ptr<ImageFetcher> fetcher = make();
        for (;;) {
            Work work;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
                // After the wait an empty queue means closing_ is set; while work is left, closing
                // does not end the loop.
                if (queue_.empty()) break;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without the lock, so other threads can post and take work meanwhile.
            work(*fetcher);
        }
    }
    imaging::thread_shutdown();
}

}  // namespace norvelle::processing
