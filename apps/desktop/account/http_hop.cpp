/*
 * Runs a single HTTP request through libcurl's multi-socket interface on an asio executor.
 * perform_hop posts the start to a strand and awaits a one-shot channel. libcurl names the sockets
 * and the timeout it wants through callbacks, asio waits for them, and each event goes back in
 * through act(), which also notices the end of the transfer. Completion, abort and errors all end
 * in finish(), which sends the outcome and frees the handles. The libcurl handles, watches and
 * reply have no lock, so they may be touched only on the strand.
 */
#include "account/http_hop.h"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/oneshot.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::account {
namespace {

using Outcome = rt::Result<HopReply, HopFailure>;
using Strand = asio::strand<asio::any_io_executor>;

// Global initialisation must happen once before other libcurl use, and transfers may start on
// several threads, hence call_once.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void wipe(std::string& s) {
    // sodium_memzero is not optimised away, as an ordinary fill just before destruction could be.
    if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// One exchange. Everything but start() from outside runs on the strand:
// libcurl calls its callbacks from inside the multi calls made there.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    explicit Transfer(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)), timer_(strand_) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        // Sockets go first here as in finish(): an asio descriptor still holding one would close
        // it itself, although it belongs to libcurl.
        release_sockets();
        cleanup_handles();
    }

    const Strand& strand() const { return strand_; }
    bool finished() const { return finished_.load(); }

    void start(HopRequest request, rt::OneShotSender<Outcome> done) {
        // The request is stored before configure() because libcurl keeps pointers into it, such as
        // the body, for the whole transfer.
        request_ = std::move(request);
        done_.emplace(std::move(done));
        init_curl_once();
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
        // The `true` marks a failure before any exchange began; account_request then reports the
        // text alone, without calling the server unreachable.
        if (!multi_ || !easy_) return finish(rt::err(HopFailure{true, "libcurl konnte keinen HTTP-Client anlegen"}));
        if (const CURLcode rc = configure(); rc != CURLE_OK) {
            return finish(rt::err(HopFailure{true, curl_easy_strerror(rc)}));
        }
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // Adding the handle asks for a timeout at once (on_timer); the
        // exchange starts when it expires.
        if (const CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
            return finish(rt::err(HopFailure{true, curl_multi_strerror(mc)}));
        }
        // Set only after success, so that cleanup_handles() does not remove a handle that was
        // never added.
        added_ = true;
    }

    void abort() {
        // The test makes a late abort harmless: the outcome may have been sent between the
        // caller's check and this run on the strand.
        if (!finished()) finish(rt::err(HopFailure{false, "abgebrochen"}));
    }

private:
    struct Watch {
        explicit Watch(const Strand& strand) : descriptor(strand) {}
        asio::posix::stream_descriptor descriptor;
        // Raised whenever libcurl changes what it waits for, so that waits
        // armed for the old interest do nothing when they complete.
        unsigned generation = 0;
        // Cleared by forget(). Pending waits hold the Watch through a shared pointer, so it can
        // outlive its map entry, and this flag tells them that the socket is no longer theirs.
        bool live = true;
    };

    CURLcode configure() {
        const auto set = [this](CURLoption option, auto value) { return curl_easy_setopt(easy_, option, value); };
        for (const auto& line : request_.headers) headers_ = curl_slist_append(headers_, line.c_str());
        // A body is sent at once, not after a 100-continue round.
        headers_ = curl_slist_append(headers_, "Expect:");
        const bool has_body = request_.body.has_value();
        // libcurl would label a bodiless POST as a form.
        if (!has_body && request_.method != "GET") headers_ = curl_slist_append(headers_, "Content-Type:");

        CURLcode rc = CURLE_OK;
        // Keeps the first failure. Later options are still set, but start() gives up before the
        // handle is used.
        const auto apply = [&rc](CURLcode r) {
            if (rc == CURLE_OK) rc = r;
        };
        apply(set(CURLOPT_URL, request_.url.c_str()));
        apply(set(CURLOPT_PROTOCOLS_STR, request_.allow_http ? "http,https" : "https"));
        // Redirects are only reported, through CURLINFO_REDIRECT_URL, so that account_request
        // decides on each one.
        apply(set(CURLOPT_FOLLOWLOCATION, 0L));
        apply(set(CURLOPT_HTTPHEADER, headers_));
        if (request_.method == "GET") {
            apply(set(CURLOPT_HTTPGET, 1L));
        } else if (request_.method == "POST" || has_body) {
            // CURLOPT_POST supplies the body handling and the custom name replaces only the
            // request line's verb, so a PATCH with a body travels like a POST.
            if (request_.method != "POST") apply(set(CURLOPT_CUSTOMREQUEST, request_.method.c_str()));
            apply(set(CURLOPT_POST, 1L));
            // CURLOPT_POSTFIELDS does not copy, so the text must outlive the transfer; both
            // candidates are members. The empty one gives a bodiless POST a real pointer, as a
            // null one would make libcurl ask a read callback for data.
            const std::string& body = has_body ? *request_.body : empty_;
            apply(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
            apply(set(CURLOPT_POSTFIELDS, body.c_str()));
        } else {
            apply(set(CURLOPT_CUSTOMREQUEST, request_.method.c_str()));
        }
        // Zero would mean no time limit to libcurl, hence the minimum of 1 ms.
        apply(set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request_.timeout.count()))));
        apply(set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
        // An empty string turns proxies off and also stops libcurl from consulting the environment
        // itself.
        apply(set(CURLOPT_PROXY, request_.proxy.proxy.c_str()));
        apply(set(CURLOPT_NOPROXY, request_.proxy.no_proxy.c_str()));
        // Without this, a proxy's own 200 to CONNECT would reach header_line() and count as the
        // server's finished head.
        apply(set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
        if (request_.ca_file) apply(set(CURLOPT_CAINFO, request_.ca_file->c_str()));
        // Keeps libcurl from using signals for timeouts, which would disturb a program with
        // several threads.
        apply(set(CURLOPT_NOSIGNAL, 1L));
        apply(set(CURLOPT_ERRORBUFFER, error_));
        apply(set(CURLOPT_WRITEFUNCTION, &Transfer::on_body));
        apply(set(CURLOPT_WRITEDATA, this));
        apply(set(CURLOPT_HEADERFUNCTION, &Transfer::on_header));
        apply(set(CURLOPT_HEADERDATA, this));
        return rc;
    }

    static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
        static_cast<Transfer*>(userp)->watch(s, what);
        return 0;
    }
    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        static_cast<Transfer*>(userp)->set_timer(timeout_ms);
        return 0;
    }
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
        auto& self = *static_cast<Transfer*>(userp);
        const std::size_t bytes = size * n;
        // The stored body never exceeds max_body, so the subtraction cannot wrap. With a limit of
        // 10 and 8 bytes held, a chunk of 2 fits and one of 3 stops the transfer.
        if (bytes > self.request_.max_body - self.reply_.body.size()) {
            self.too_large_ = true;
            return CURL_WRITEFUNC_ERROR;
        }
        self.reply_.body.append(data, bytes);
        return bytes;
    }
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
        static_cast<Transfer*>(userp)->header_line(std::string_view(data, size * n));
        return size * n;
    }

    // The head of the final reply is complete at the blank line after a
    // status of 200 or more (interim 1xx heads come before it).
    void header_line(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            const auto space = line.find(' ');
            long status = 0;
            // Starts behind the first space and stops at the first non-digit: "HTTP/1.1 404 Not
            // Found" gives 404. A line without a space starts at its end and gives 0.
            for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
                 i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                status = status * 10 + (line[i] - '0');
            }
            head_status_ = status;
            head_done_ = false;
        } else if ((line == "\r\n" || line == "\n") && head_status_ >= 200) {
            head_done_ = true;
        }
    }

    void watch(curl_socket_t s, int what) {
        // Removing or cleaning up handles in finish() can call back into here; by then the watches
        // are gone and none may be created.
        if (finished()) return;
        if (what == CURL_POLL_REMOVE) {
            const auto it = watches_.find(s);
            if (it == watches_.end()) return;
            // Released before the erase, because destroying a descriptor that still holds the
            // socket would close it under libcurl.
            forget(*it->second);
            watches_.erase(it);
            return;
        }
        auto& w = watches_[s];
        if (!w) {
            w = std::make_shared<Watch>(strand_);
            asio::error_code ec;
            w->descriptor.assign(s, ec);
            if (ec) {
                // Left to libcurl's own time limit.
                watches_.erase(s);
                return;
            }
        }
        // cancel() cannot recall a completion that is already queued, so the new number is what
        // silences it.
        ++w->generation;
        asio::error_code ec;
        w->descriptor.cancel(ec);
        if (what & CURL_POLL_IN) arm(w, w->generation, true);
        if (what & CURL_POLL_OUT) arm(w, w->generation, false);
    }

    void arm(const std::shared_ptr<Watch>& w, unsigned generation, bool read) {
        using Wait = asio::posix::stream_descriptor::wait_type;
        w->descriptor.async_wait(read ? Wait::wait_read : Wait::wait_write,
                                 [self = shared_from_this(), w, generation, read](const asio::error_code& ec) {
                                     if (ec || !w->live || w->generation != generation || self->finished()) return;
                                     self->act(w->descriptor.native_handle(), read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                                     // asio waits fire once, so the same interest is armed again.
                                     // act() may have changed it, removed the socket or ended the
                                     // transfer; in the first case watch() has already armed new
                                     // waits.
                                     if (w->live && w->generation == generation && !self->finished()) {
                                         self->arm(w, generation, read);
                                     }
                                 });
    }

    void set_timer(long timeout_ms) {
        if (finished()) return;
        // Outdates an expiry that is already queued, which neither cancel() nor a new expiry time
        // can take back.
        ++timer_generation_;
        if (timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        // Even a timeout of 0 goes through the timer, because libcurl must not be entered again
        // from its own callback.
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait([self = shared_from_this(), generation = timer_generation_](const asio::error_code& ec) {
            if (ec || generation != self->timer_generation_ || self->finished()) return;
            self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void act(curl_socket_t s, int bits) {
        int running = 0;
        if (const CURLMcode mc = curl_multi_socket_action(multi_, s, bits, &running); mc != CURLM_OK) {
            return finish(rt::err(HopFailure{false, curl_multi_strerror(mc)}));
        }
        int left = 0;
        // There is one easy handle, so the first DONE message ends the exchange. The return is
        // essential: complete() frees multi_, which the loop condition would use again.
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE) return complete(msg->data.result);
        }
    }

    void complete(CURLcode rc) {
        const std::string text = error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(rc));
        // An error before the head was complete leaves no reply to report. After it the status
        // still counts, so a 401 whose body broke off arrives as a 401 with body_error set.
        if (rc != CURLE_OK && !head_done_) return finish(rt::err(HopFailure{false, text}));
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply_.status);
        char* content_type = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
            // The strings from curl_easy_getinfo belong to the handle, so they are copied before
            // finish() cleans it up.
            reply_.content_type = content_type;
        }
        char* location = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            reply_.redirect_url = location;
        }
        // Tested before `rc`, since the refused chunk also ends the transfer with a write error
        // whose text would hide the real reason.
        if (too_large_) {
            reply_.body.clear();
            reply_.body_error = fmt::format("Antwort größer als {} Bytes", request_.max_body);
        } else if (rc != CURLE_OK) {
            reply_.body_error = text;
        }
        finish(std::move(reply_));
    }

    void finish(Outcome outcome) {
        // Comes first so that callbacks made during the cleanup below, and waits still queued, do
        // nothing. This function destroys the multi handle and so must not be called from inside a
        // libcurl callback.
        finished_ = true;
        release_sockets();
        timer_.cancel();
        if (done_) {
            (void)done_->send(std::move(outcome));
            // Emptying the sender ensures that at most one outcome is sent.
            done_.reset();
        }
        cleanup_handles();
    }

    // asio lets go of libcurl's sockets before libcurl closes them.
    static void forget(Watch& w) {
        w.live = false;
        w.descriptor.release();
    }
    void release_sockets() {
        for (auto& [s, w] : watches_) forget(*w);
        watches_.clear();
    }

    void cleanup_handles() {
        // libcurl's order is to remove the easy handle from the multi handle, then clean up the
        // easy one, then the multi one. Nulling the pointers lets the destructor repeat the call
        // after finish().
        if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
        added_ = false;
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
        easy_ = nullptr;
        multi_ = nullptr;
        // The easy handle only borrows this list, so it is freed after that handle is gone.
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        for (auto& line : request_.headers) wipe(line);
        if (request_.body) wipe(*request_.body);
    }

    Strand strand_;
    asio::steady_timer timer_;
    unsigned timer_generation_ = 0;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    bool added_ = false;
    curl_slist* headers_ = nullptr;
    HopRequest request_;
    const std::string empty_;
    HopReply reply_;
    long head_status_ = 0;
    bool head_done_ = false;
    bool too_large_ = false;
    // Read by the caller's side to skip a needless abort.
    std::atomic<bool> finished_{false};
    // libcurl writes its detailed message here, so the buffer must live as long as the easy
    // handle. It stays empty when there is no detail, and complete() then uses the generic text.
    char error_[CURL_ERROR_SIZE] = {};
    std::optional<rt::OneShotSender<Outcome>> done_;
};

// Ends the exchange when its caller stops waiting, cancelled or destroyed.
struct AbortWhenLeft {
    std::shared_ptr<Transfer> transfer;
    explicit AbortWhenLeft(std::shared_ptr<Transfer> t) : transfer(std::move(t)) {}
    AbortWhenLeft(const AbortWhenLeft&) = delete;
    AbortWhenLeft& operator=(const AbortWhenLeft&) = delete;
    ~AbortWhenLeft() {
        // Posted rather than called because the caller may be on another thread. The handler's own
        // pointer keeps the transfer alive until it has run.
        if (!transfer->finished()) asio::post(transfer->strand(), [t = transfer] { t->abort(); });
    }
};

}  // namespace

asio::awaitable<rt::Result<HopReply, HopFailure>> perform_hop(asio::any_io_executor executor, HopRequest request) {
    auto transfer = std::make_shared<Transfer>(executor);
    auto channel = rt::oneshot<Outcome>();
    auto start = [transfer, request = std::move(request), done = std::move(channel.first)]() mutable {
        transfer->start(std::move(request), std::move(done));
    };
    // Posted before the guard exists, so on the strand an abort always comes after the start and
    // finds the handles set up.
    asio::post(transfer->strand(), std::move(start));
    const AbortWhenLeft guard{transfer};
    auto got = co_await channel.second.receive();
    // The channel ended without an outcome; the caller sees the same failure as after abort().
    if (!got) co_return rt::err(HopFailure{false, "abgebrochen"});
    co_return std::move(got).value();
}

}  // namespace kestavon::account
