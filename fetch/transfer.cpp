/*
 * Runs single HTTP transfers on libcurl easy handles and turns each end into a status.
 * configure_handle installs the fixed options and the callbacks, start_request resets a Transfer
 * and hands its address to those callbacks, and both must have run before the handle is driven.
 * While curl works, the callbacks note activity, judge each response head and pass the body to the
 * receiver; to end a transfer they leave the reason in the Transfer and return a short count. The
 * driver asks overdue and next_check when to cut or look again. Last comes finish, which reads the
 * noted reasons before curl's own result code and needs the handle still alive.
 */
#include "fetch/transfer_internal.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/platform.h"
#include "fetch/system_network.h"

namespace norvelle::fetch::detail {
namespace {

// Strips blanks and tabs from both ends, so the pieces of "5, 5" compare equal once split.
std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// Every Content-Length value of the response now arriving, lists split at commas.
std::vector<std::string> content_lengths(CURL* easy) {
    std::vector<std::string> values;
    curl_header* h = nullptr;
    // Request -1 means the latest response, so lengths announced by an earlier redirect are not
    // mixed in. Repeated header lines are reached by index, up to the amount curl reports.
    for (size_t index = 0; curl_easy_header(easy, "Content-Length", index, CURLH_HEADER, -1, &h) == CURLHE_OK && h;
         ++index) {
        const std::string_view value = h->value ? h->value : "";
        std::size_t at = 0;
        // The comparison includes the end so that an empty last piece is kept: "5," yields "5" and
        // then, at position 2, "", which head_is_acceptable sees as two different values. "5, 5"
        // yields "5" twice.
        while (at <= value.size()) {
            std::size_t comma = value.find(',', at);
            if (comma == std::string_view::npos) comma = value.size();
            values.push_back(trim(value.substr(at, comma - at)));
            at = comma + 1;
        }
        if (index + 1 >= h->amount) break;
    }
    return values;
}

// Checks of a complete response head; false when the transfer must end.
bool head_is_acceptable(Transfer* t) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Only 3xx answers are followed, so a 4xx or 5xx head is the final one. curl's
    // own fail-on-error would also take 600 and above, which are plain statuses here.
    if (t->fail_on_error_status && status >= 400 && status <= 599) {
        // Kept for finish, which would otherwise see no more than the write error curl reports for
        // a refused head.
        t->error_status = status;
        return false;
    }
    // The length checks below are skipped for these; a 3xx body that does reach on_body_bytes is
    // still held to the limit there.
    if (status >= 300 && status <= 399) return true;  // followed, or read no further
    const std::vector<std::string> lengths = content_lengths(t->easy);
    for (const std::string& length : lengths) {
        // Compared as text: a repeated "5" passes, while "5" and "05" count as different.
        if (length != lengths.front()) {
            t->refused = HttpError{HttpFailure::InvalidAnswer,
                                   "two different Content-Length values: " + lengths.front() + ", " + length};
            return false;
        }
    }
    // A limit of 0 means no limit, and a HEAD answer may announce a length it never sends.
    // Refusing here saves the download; on_body_bytes still counts, for bodies that announce no
    // length.
    if (t->max_body_bytes > 0 && !t->head_request && !lengths.empty()) {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > static_cast<curl_off_t>(t->max_body_bytes)) {
            t->refused = HttpError{HttpFailure::BodyTooLarge, "the announced body of " + std::to_string(announced) +
                                                                  " bytes is above the limit of " +
                                                                  std::to_string(t->max_body_bytes) + " bytes"};
            return false;
        }
    }
    return true;
}

// curl calls this with one complete header line at a time, for redirects as well as the final
// answer. Any return value other than n makes curl end the transfer with a write error.
size_t on_header_bytes(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    t->head_bytes += n;
    if (t->head_bytes > MAX_HEAD_BYTES) {
        t->refused = HttpError{HttpFailure::HeadTooLarge,
                               "the response head is longer than " + std::to_string(MAX_HEAD_BYTES) + " bytes"};
        return 0;
    }
    // The blank line ends a response head.
    const bool head_end = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (head_end) {
        // Each response in a redirect chain gets the whole MAX_HEAD_BYTES for its own head.
        t->head_bytes = 0;
        if (!head_is_acceptable(t)) return 0;
    }
    return n;
}

// Receives only the body that curl does not skip as a followed redirect's, so the first call marks
// the final answer. That is when the receiver gets the head, always before any piece.
size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    if (!t->head_delivered) {
        // Set before the call so that finish does not deliver the head a second time.
        t->head_delivered = true;
        if (!t->receiver->head(response_of(t->easy))) {
            t->stopped = true;
            return 0;
        }
    }
    // Here 0 equals n, so curl takes it as success and not as a refusal.
    if (n == 0) return 0;
    // Counted when taken: a paused piece comes again.
    if (t->max_body_bytes > 0 && t->body_bytes + n > t->max_body_bytes) {
        // A piece that would cross the limit is refused whole: with a limit of 10 and 8 bytes
        // taken, 2 more are accepted and 4 are not.
        t->refused = HttpError{HttpFailure::BodyTooLarge,
                               "the body is larger than " + std::to_string(t->max_body_bytes) + " bytes"};
        return 0;
    }
    switch (t->receiver->piece(std::string_view(data, n))) {
    case Receiver::Take::Accepted:
        t->body_bytes += n;
        return n;
    case Receiver::Take::Pause:
        // Stops the read time-out in overdue. This callback never clears the flag, so whatever
        // resumes the handle has to.
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    case Receiver::Take::Stop:
        break;
    }
    // The 0 returned for a non-empty piece becomes a write error in curl; this flag lets finish
    // treat it as success.
    t->stopped = true;
    return 0;
}

// Called once the connection is up and the request is about to go out.
int on_request_ready(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    // Until now only curl's connect and overall time-outs apply. The flag stays set across
    // redirects, so the read time-out also covers connecting to the next host.
    t->waiting_for_server = true;
    t->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

}  // namespace

bool configure_handle(CURL* e, const std::string& ca_file) {
    bool ok = true;
    // The option is set before the lambda runs, so a failure does not keep the later ones from
    // being tried; one failure is enough to make the result false.
    auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, HttpClient::MAX_REDIRECTS));
    set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(HttpClient::MAX_PIECE)));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!ca_file.empty()) set(curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str()));
    set(apply_system_network(e, ca_file.empty()));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_bytes));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body_bytes));
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_request_ready));
    return ok;
}

// The header list is built before anything else, so running out of memory leaves both `t` and the
// handle as they were. Afterwards curl holds raw pointers to `t` and its error buffer: `t` must
// neither move nor go away while the handle can still use them.
Status start_request(Transfer& t, const HttpRequest& request, const std::string& url) {
    curl_slist* list = nullptr;
    for (const auto& line : request.headers) {
        // A failed append returns null and leaves the old list intact, so `list` is still ours to
        // free.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) {
            curl_slist_free_all(list);
            return Error{"out of memory for the request headers"};
        }
        list = grown;
    }
    CURL* e = t.easy;
    t.url = url;
    t.read_timeout = request.read_timeout;
    t.abort = request.abort;
    t.fail_on_error_status = request.fail_on_error_status;
    t.error_status = 0;
    t.failure = request.failure;
    // Clears what an earlier attempt may have left in the caller's record.
    if (t.failure) *t.failure = FailureInfo{};
    t.head_delivered = false;
    t.stopped = false;
    t.paused = false;
    t.waiting_for_server = false;
    t.head_request = request.method == HttpRequest::Method::Head;
    t.max_body_bytes = request.max_body_bytes;
    t.total_timeout = request.total_timeout;
    t.body_bytes = 0;
    t.head_bytes = 0;
    t.refused.reset();
    t.started = t.last_activity = Clock::now();
    // finish takes an empty buffer to mean that curl wrote no message and uses the generic text
    // for the code.
    t.error[0] = '\0';
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error.data());
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    // Setting HTTPGET also switches NOBODY off, so a handle last used for HEAD can be reused for
    // GET.
    if (request.method == HttpRequest::Method::Head)
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // With no headers the list is null, which removes those of the handle's previous request.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    t.headers.reset(list);  // the list curl saw before goes only now
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // libcurl keeps the overall bound itself, whichever loop drives the handle.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    return {};
}

bool aborted(const HttpRequest& request) { return request.abort && request.abort->load(); }

// The abort flag is looked at first and counts even while paused or connecting. The read time-out
// runs only between the request going out and the end, and not during a pause.
Cut overdue(const Transfer& t, Clock::time_point now) {
    if (t.abort && t.abort->load()) return Cut::Aborted;
    if (t.waiting_for_server && !t.paused && now - t.last_activity >= t.read_timeout) return Cut::TimedOut;
    return Cut::None;
}

std::chrono::milliseconds next_check(const Transfer& t, Clock::time_point now, std::chrono::milliseconds cap) {
    using std::chrono::milliseconds;
    // The abort flag has nothing to wake the driver; it is looked at this often.
    if (t.abort) cap = std::min(cap, milliseconds(100));
    if (!t.waiting_for_server || t.paused) return cap;
    const auto idle = std::chrono::duration_cast<milliseconds>(now - t.last_activity);
    // One millisecond extra makes the driver wake past the deadline, not just before it. With a
    // time-out of 30000 ms and 12000 ms idle the wait is 18001 ms, or `cap` if that is less; a
    // deadline already past gives 1 ms. `cap` must be at least 1 ms for the clamp.
    return std::clamp(t.read_timeout - idle + milliseconds(1), milliseconds(1), cap);
}

namespace {

// Our own reasons are tested before curl's code, because a transfer ended by a callback shows up
// there as a mere write error.
FailureCause cause_of(const Transfer& t, CURLcode result, Cut cut, bool past_total_timeout) {
    if (cut == Cut::TimedOut || past_total_timeout) return FailureCause::TimedOut;
    if (cut != Cut::None) return FailureCause::None;
    if (t.refused) return t.refused->kind == HttpFailure::BodyTooLarge ? FailureCause::TooLarge : FailureCause::Other;
    if (t.error_status != 0) return FailureCause::HttpStatus;
    switch (result) {
    case CURLE_OK: return FailureCause::None;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return FailureCause::NameNotFound;
    case CURLE_COULDNT_CONNECT: return FailureCause::Refused;
    case CURLE_OPERATION_TIMEDOUT: return FailureCause::TimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return FailureCause::Certificate;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return FailureCause::CutOff;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return FailureCause::BadAddress;
    default: return FailureCause::Other;
    }
}

}  // namespace

// The total time-out is told from the connect time-out by elapsed time: with a total of 10000 ms,
// a time-out after 5000 ms while connecting is the connect bound, one after 9960 ms (9960 + 50 >=
// 10000) the total. The failure record is filled first; then the driver's cut, a refusal, an error
// status and curl's result are tried in that order.
HttpStatus finish(Transfer& t, CURLcode result, Cut cut) {
    // Once the request is out only the overall bound can time out in libcurl (the
    // read time-out is ours); before that the connect time-out can too, and the
    // two are told apart by the time taken, libcurl's clock running a little ahead.
    const bool past_total_timeout =
        cut == Cut::None && result == CURLE_OPERATION_TIMEDOUT && t.total_timeout.count() > 0 &&
        (t.waiting_for_server || Clock::now() - t.started + std::chrono::milliseconds(50) >= t.total_timeout);
    // Transient covers read and connect time-outs and broken connections. A 503 is not marked
    // transient, but its status and Retry-After are passed on for the caller to decide.
    if (t.failure) {
        // A limit of ours would only be passed again.
        t.failure->transient = !t.refused && !past_total_timeout &&
                               (cut == Cut::TimedOut ||
                                (cut == Cut::None && t.error_status == 0 &&
                                 (result == CURLE_OPERATION_TIMEDOUT || result == CURLE_RECV_ERROR ||
                                  result == CURLE_SEND_ERROR || result == CURLE_GOT_NOTHING ||
                                  result == CURLE_PARTIAL_FILE)));
        t.failure->error_status = t.error_status;
        if (t.error_status != 0) t.failure->retry_after = response_of(t.easy).header("Retry-After");
        t.failure->cause = cause_of(t, result, cut, past_total_timeout);
    }
    if (cut == Cut::TimedOut)
        return Error{"Read timed out: no data from the server for " + std::to_string(t.read_timeout.count()) + " ms"};
    if (cut == Cut::Aborted) return Error{ABORTED_DESCRIPTION};
    // From here a driver's stop is treated like the receiver's own: a write error is no failure,
    // and an undelivered head stays undelivered.
    if (cut == Cut::Stopped) t.stopped = true;
    if (t.refused) return *t.refused;
    if (t.error_status != 0) return Error{"The requested URL returned error: " + std::to_string(t.error_status)};
    if (past_total_timeout)
        return HttpError{HttpFailure::TotalTimeout,
                         "Transfer timed out: not finished after " + std::to_string(t.total_timeout.count()) + " ms"};
    // libcurl 7.88 reports a header line longer than it takes (100 KB) as out of memory.
    if (result == CURLE_OUT_OF_MEMORY && t.waiting_for_server && !t.head_delivered)
        return HttpError{HttpFailure::HeadTooLarge, "a line of the response head is longer than libcurl takes"};
    // A write error counts as success only when a stop was asked for.
    if (result != CURLE_OK && !(t.stopped && result == CURLE_WRITE_ERROR)) {
        // Schannel and socket failures carry Windows' own message, in the local code page.
        std::string description = platform::local_text(t.error[0] ? std::string(t.error.data())
                                                                  : std::string(curl_easy_strerror(result)));
        if (result == CURLE_URL_MALFORMAT) {
            description += ": " + t.url;
            if (std::any_of(t.url.begin(), t.url.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
                description += " (a host name with non-ASCII characters could not be converted)";
        }
        return Error{description};
    }
    // An answer without body bytes, such as one to HEAD, may never reach on_body_bytes, so its
    // head is handed over here. The receiver's reply is ignored, as nothing is left to stop.
    if (!t.head_delivered && !t.stopped) {
        t.head_delivered = true;
        t.receiver->head(response_of(t.easy));
    }
    return {};
}

// Reads the latest response only, without trailers or interim heads. The strings are copied
// because curl's header entries do not outlast later calls on the handle; repeated names stay
// separate, in order.
Response response_of(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::vector<std::pair<std::string, std::string>> headers;
    for (curl_header* h = curl_easy_nextheader(easy, CURLH_HEADER, -1, nullptr); h;
         h = curl_easy_nextheader(easy, CURLH_HEADER, -1, h))
        headers.emplace_back(h->name ? h->name : "", h->value ? h->value : "");
    return Response(status, std::move(headers));
}

}  // namespace norvelle::fetch::detail

namespace norvelle::fetch {

// Names match without regard to ASCII case, and the first of several equal names wins. The size
// test must come first, since std::equal reads as many characters from `name` as `n` has.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    }
    return std::nullopt;
}

}  // namespace norvelle::fetch
