#include "fetch/network.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/text.h"
#include "fetch/fetch.h"
#include "fetch/fetch_internal.h"
#include "fetch/transfer_internal.h"
#include "fetch/url_internal.h"

namespace norvelle::fetch {
namespace {

using detail::Clock;
using detail::Cut;
using namespace std::chrono_literals;

constexpr const char* CLOSING = "the network is closing";

struct MultiCleanup {
    void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
struct ShareCleanup {
    void operator()(CURLSH* p) const { curl_share_cleanup(p); }
};

// One perform(): lives on its caller's stack until the loop has marked it
// done, and the loop never touches it after that.
struct Call final : detail::Receiver {
    Network::Impl* net = nullptr;
    const HttpRequest* request = nullptr;
    std::string url;  // the request form

    // The loop thread's alone.
    detail::EasyHandle easy;
    detail::Transfer transfer;
    // True only while the easy handle sits in the multi handle, which tells `end` whether it has
    // to be removed.
    bool added = false;

    // Shared with the caller, under Impl::mutex.
    std::condition_variable wake;
    std::optional<Response> head_answer;
    bool head_seen = false;
    std::deque<std::string> pieces;
    std::size_t buffered = 0;
    bool held = false;  // a piece was refused and the transfer paused
    bool stop_asked = false;
    bool resume_asked = false;
    bool in_control = false;
    bool done = false;
    HttpStatus result;

    bool head(Response response) override;
    Take piece(std::string_view piece) override;
};

}  // namespace

struct Network::Impl {
    // Destroyed bottom-up: the multi handle, then the share that holds the
    // connections, then the locks the share calls.
    std::string ca_file;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::unique_ptr<CURLSH, ShareCleanup> share;
    std::unique_ptr<CURLM, MultiCleanup> multi;
    std::atomic<long> connections{0};

    // Guards the two lists, `closing` and the shared part of each Call. The loop must not hold it
    // while calling into curl's transfers, because the callbacks take it themselves.
    std::mutex mutex;
    std::vector<Call*> submitted;  // not yet started by the loop
    std::vector<Call*> control;    // a stop or a resume asked by the caller
    bool closing = false;
    std::thread loop;

    void run();
    void start(Call& c, std::vector<Call*>& active);
    void end(Call& c, std::vector<Call*>& active, HttpStatus result);
    void end(Call& c, std::vector<Call*>& active, CURLcode code, Cut cut);
    // Under `mutex`: hands the call to the loop's next round.
    void ask(Call& c) {
        if (c.done || c.in_control) return;
        c.in_control = true;
        control.push_back(&c);
        curl_multi_wakeup(multi.get());
    }
};

namespace {

// Both run on the loop thread, inside curl's callbacks.
bool Call::head(Response response) {
    std::lock_guard<std::mutex> lock(net->mutex);
    head_answer = std::move(response);
    wake.notify_all();
    return !stop_asked;
}

detail::Receiver::Take Call::piece(std::string_view piece) {
    std::lock_guard<std::mutex> lock(net->mutex);
    if (stop_asked) return Take::Stop;
    // Checked before adding, so the buffer can pass the limit by at most one piece. curl keeps a
    // refused piece and offers it again after the resume.
    if (buffered >= Network::BUFFERED_BYTES) {
        held = true;
        return Take::Pause;
    }
    // Copied, because curl's buffer is valid only during the callback.
    pieces.emplace_back(piece);
    buffered += piece.size();
    wake.notify_all();
    return Take::Accepted;
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Network::Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<Network::Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

bool is_https(const std::string& url) {
    return url.size() > 8 && text::to_lower_ascii(url.substr(0, 8)) == "https://";
}

}  // namespace

void Network::Impl::start(Call& c, std::vector<Call*>& active) {
    c.easy.reset(curl_easy_init());
    // Each failure here goes through `end`, which marks the call done; a plain return would leave
    // its caller waiting for good.
    if (!c.easy) return end(c, active, Error{"cannot start the HTTP client (libcurl)"});
    CURL* e = c.easy.get();
    bool ok = detail::configure_handle(e, ca_file);
    ok = ok && curl_easy_setopt(e, CURLOPT_SHARE, share.get()) == CURLE_OK;
    // run gets the Call back from this pointer when curl reports the transfer finished.
    ok = ok && curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(&c)) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, -1L) == CURLE_OK;  // for the whole job
    // Waiting to learn whether a connection multiplexes is quick over TLS
    // (ALPN), but over plain HTTP it lasts until the first answer's head:
    // one slow server would hold every request to its host.
    if (is_https(c.url)) ok = ok && curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L) == CURLE_OK;
    if (!ok) return end(c, active, Error{"cannot set up the HTTP client (libcurl lacks a needed feature)"});
    c.transfer.easy = e;
    c.transfer.receiver = &c;
    if (Status started = detail::start_request(c.transfer, *c.request, c.url); !started)
        return end(c, active, started);
    if (CURLMcode mc = curl_multi_add_handle(multi.get(), e); mc != CURLM_OK)
        return end(c, active, Error{curl_multi_strerror(mc)});
    c.added = true;
    active.push_back(&c);
}

void Network::Impl::end(Call& c, std::vector<Call*>& active, CURLcode code, Cut cut) {
    if (c.added) {
        curl_multi_remove_handle(multi.get(), c.easy.get());
        c.added = false;
        long connects = 0;
        if (curl_easy_getinfo(c.easy.get(), CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) connections += connects;
    }
    HttpStatus result = detail::finish(c.transfer, code, cut);  // the handle is still alive for a late head
    end(c, active, std::move(result));
}

void Network::Impl::end(Call& c, std::vector<Call*>& active, HttpStatus result) {
    if (c.added) {
        curl_multi_remove_handle(multi.get(), c.easy.get());
        c.added = false;
    }
    c.easy.reset();
    c.transfer.headers.reset();
    active.erase(std::remove(active.begin(), active.end(), &c), active.end());
    std::lock_guard<std::mutex> lock(mutex);
    if (c.in_control) {
        control.erase(std::remove(control.begin(), control.end(), &c), control.end());
        c.in_control = false;
    }
    c.result = std::move(result);
    c.done = true;
    c.wake.notify_all();  // under the lock: the caller cannot have gone yet
}

void Network::Impl::run() {
    std::vector<Call*> active;
    for (;;) {
        std::vector<Call*> fresh;
        std::vector<Call*> asked;
        bool close = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            fresh.swap(submitted);
            asked.swap(control);
            for (Call* c : asked) c->in_control = false;
            close = closing;
        }
        for (Call* c : fresh) start(*c, active);
        for (Call* c : asked) {
            bool stop = false;
            bool resume = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = c->stop_asked;
                resume = c->resume_asked;
                c->resume_asked = false;
            }
            // A stop wins over a resume asked in the same round, as the held piece is no longer
            // wanted.
            if (stop) {
                end(*c, active, CURLE_OK, Cut::Stopped);
            } else if (resume && c->transfer.paused) {
                // Cleared first, so a pause made during curl_easy_pause is not wiped. The activity
                // clock restarts too, or the time spent waiting for the caller would count against
                // the read time-out.
                c->transfer.paused = false;
                c->transfer.last_activity = Clock::now();
                curl_easy_pause(c->easy.get(), CURLPAUSE_CONT);  // may hand the held piece over at once
            }
        }
        // perform refuses new calls once `closing` is set, so nothing can arrive after this
        // round's lists; the calls just started are ended here with the others.
        if (close) {
            while (!active.empty()) end(*active.back(), active, Error{CLOSING});
            return;
        }

        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
            while (!active.empty()) end(*active.back(), active, Error{curl_multi_strerror(mc)});
        }
        // Collected first and ended afterwards, because removing a handle makes the message curl
        // returned for it invalid.
        std::vector<std::pair<Call*, CURLcode>> finished;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            void* call = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &call);
            finished.emplace_back(static_cast<Call*>(call), msg->data.result);
        }
        for (auto [c, code] : finished) end(*c, active, code, Cut::None);

        const auto now = Clock::now();
        auto wait = std::chrono::milliseconds(1000);
        for (std::size_t i = 0; i < active.size();) {
            Call* c = active[i];
            if (const Cut cut = detail::overdue(c->transfer, now); cut != Cut::None) {
                end(*c, active, CURLE_OK, cut);  // takes it out of `active`
                // No step forward after an erase, since the next call moves into this place: with
                // A, B, C and B ended at index 1, C is at 1 next.
                continue;
            }
            wait = detail::next_check(c->transfer, now, wait);
            ++i;
        }
        // A wakeup sent before this call still makes it return at once, so a request queued since
        // the lists were taken does not wait out the time.
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
}

Network::Network(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Expected<std::shared_ptr<Network>> Network::create(const std::string& ca_file) {
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->ca_file = ca_file;
    impl->share.reset(curl_share_init());
    impl->multi.reset(curl_multi_init());
    if (!impl->share || !impl->multi) return Error{"cannot start the HTTP client (libcurl)"};
    CURLSH* s = impl->share.get();
    bool ok = curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK;
    ok = ok && curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK;
    ok = ok && curl_share_setopt(s, CURLSHOPT_USERDATA, static_cast<void*>(impl.get())) == CURLSHE_OK;
    for (curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION})
        ok = ok && curl_share_setopt(s, CURLSHOPT_SHARE, data) == CURLSHE_OK;
    CURLM* m = impl->multi.get();
    ok = ok && curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, MAX_HOST_CONNECTIONS) == CURLM_OK;
    ok = ok && curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK;
    // Idle connections kept open for later requests, across hosts.
    ok = ok && curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 64L) == CURLM_OK;
    if (!ok) return Error{"cannot set up the HTTP client (libcurl lacks a needed feature)"};
    // The thread gets the Impl's address, which stays the same when the unique_ptr moves into the
    // Network. It starts last, after the options are set.
    Impl* loop = impl.get();
    impl->loop = std::thread([loop] { loop->run(); });
    return std::shared_ptr<Network>(new Network(std::move(impl)));
}

Network::~Network() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->closing = true;
    }
    curl_multi_wakeup(impl_->multi.get());
    // The loop uses the members of Impl until it returns, so they may be destroyed only after the
    // join.
    if (impl_->loop.joinable()) impl_->loop.join();
}

HttpStatus Network::perform(const HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body) {
    if (detail::aborted(request)) return Error{ABORTED_DESCRIPTION};
    Expected<std::string> url = detail::request_form(request.url);
    if (!url) return url.error();

    Impl& net = *impl_;
    Call c;
    c.net = &net;
    c.request = &request;
    c.url = std::move(url).value();

    std::unique_lock<std::mutex> lock(net.mutex);
    if (net.closing) return Error{CLOSING};
    net.submitted.push_back(&c);
    curl_multi_wakeup(net.multi.get());

    bool stopped = false;
    std::exception_ptr failure;
    auto stop = [&] {  // under the lock
        stopped = true;
        c.stop_asked = true;
        c.pieces.clear();
        c.buffered = 0;
        net.ask(c);
    };
    for (;;) {
        c.wake.wait(lock, [&c] { return (c.head_answer && !c.head_seen) || !c.pieces.empty() || c.done; });
        if (c.head_answer && !c.head_seen) {
            c.head_seen = true;
            if (stopped) continue;
            const Response head = *c.head_answer;
            lock.unlock();
            bool go = false;
            try {
                go = on_head(head);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (!go) stop();
            continue;
        }
        if (!c.pieces.empty()) {
            std::deque<std::string> batch;
            batch.swap(c.pieces);
            c.buffered = 0;
            if (c.held) {
                c.held = false;
                c.resume_asked = true;
                net.ask(c);
            }
            lock.unlock();
            bool go = true;
            try {
                for (const std::string& piece : batch)
                    if (!(go = on_body(piece))) break;
            } catch (...) {
                failure = std::current_exception();
                go = false;
            }
            lock.lock();
            if (!go) stop();
            continue;
        }
        break;  // done, and everything handed over
    }
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    if (stopped) return {};
    return c.result;
}

long Network::connections_opened() const { return impl_->connections.load(); }

}  // namespace norvelle::fetch
