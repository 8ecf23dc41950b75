#pragma once
// What the picture export and the conversion hold alike: the workbook read, the
// folder the run folder goes in, the events, and the stop flag.
#include <atomic>
#include <string>

#include "processing/job_events.h"

namespace norvelle::processing {

class PictureJob {
public:
    PictureJob(std::string input_file, std::string output_dir, JobEvents& events);
    // Checked between pictures.
    void set_stop_flag(const std::atomic<bool>* stop) { stop_ = stop; }

protected:
    // Whether the job ends before the next picture; `stopped` says so then.
    bool stop_now(bool& stopped) const {
        if (!stop_ || !stop_->load()) return false;
        stopped = true;
        return true;
    }

    std::string input_file_;
    std::string output_dir_;
    JobEvents& events_;

private:
    const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace norvelle::processing
