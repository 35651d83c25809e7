// The serve command: the HTTP transport, request log, and shutdown on SIGTERM
// and SIGINT.
//
// One I/O thread owns the listening socket and every connection: it reads a
// request, hands it to a pool of worker threads that run the route, and writes
// the answer the worker posts back; a large answer goes out a piece at a time,
// each piece made on a worker when the last one has been taken. One request
// per connection, as the module sends them: no idle keep-alive connection
// holds anything, and a shutdown never waits on one. Every read and write has
// a deadline, and one client address holds a bounded number of connections.
#include "mspcfit/service/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "mspcfit/service/answer.h"
#include "mspcfit/service/cleaning_routes.h"
#include "mspcfit/service/cleaning_text.h"
#include "mspcfit/service/history_routes.h"
#include "mspcfit/service/holes_routes.h"
#include "mspcfit/service/http.h"
#include "mspcfit/service/import_routes.h"
#include "mspcfit/service/store.h"
#include "mspcfit/service/stored_period_routes.h"

namespace mspcfit::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Room for the header fields besides the request line.
constexpr std::size_t kHeaderAllowance = 64 * 1024;
// A route that takes no body: one that comes anyway is read up to this and ignored.
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// A connection that sends no byte within kIdleTimeout is closed, and the
// whole request must have come within --request-read-timeout of its first
// byte: a client that trickles its header holds its connection that long at most.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
// Each piece of an answer must be taken within this.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// At shutdown, the requests in progress have this long to finish; then their
// work is stopped and every connection closed.
constexpr auto kShutdownGrace = std::chrono::seconds(3);
// After a refusal sent before the whole request was read, the rest is read and
// dropped for a while, so that closing the socket does not reset the
// connection under the client before it has read the refusal.
constexpr auto kDrainTimeout = std::chrono::seconds(5);
constexpr std::size_t kDrainLimit = 64 * 1024 * 1024;
// A connection refused for its address drains for a moment only.
constexpr auto kRefusedDrainTimeout = std::chrono::seconds(1);
// Bytes that the requests not yet read whole may hold together in all
// connections; beyond it the largest are dropped. Room for sixteen requests
// at the default bound on the request target, each in a buffer twice its size.
constexpr std::size_t kUnfinishedBudget = 64u << 20;
// Open connections at most. When all are taken, a newcomer from an address
// that holds no more than its share of them (kMaxConnections over the
// addresses that hold any) takes the place of a request not yet read whole
// from the address that holds the most, the one whose deadline comes first;
// one over its share is refused (503). When every one is being answered,
// newcomers wait in the listen queue.
constexpr std::size_t kMaxConnections = 512;
// Room beyond kMaxConnections for the connections being refused (503 and a
// short drain); accepting waits while they hold it.
constexpr std::size_t kRefusalRoom = 64;
constexpr std::size_t kFirstRead = 16 * 1024;
// The send buffer of a connection grows to hold its answer, up to this.
constexpr std::size_t kMaxSendBuffer = 4 * 1024 * 1024;
constexpr std::size_t kHeaderRoom = 4 * 1024;
// An answer is made and sent in pieces of about this size; one that fits in
// one piece is sent whole, with its length.
constexpr std::size_t kPieceBytes = 1024 * 1024;

std::mutex log_mutex;

void log_request(const std::string& method, const std::string& path, int status,
                 Clock::time_point start) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Both come from the request: a line end or a terminal escape in them must
    // not forge a line or reach the terminal that shows the log.
    const std::string shown_method = escape_for_log(method);
    const std::string shown_path = escape_for_log(path);
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fprintf(stderr, "%s %s %d %.3f ms\n", shown_method.c_str(), shown_path.c_str(), status,
                 ms);
    std::fflush(stderr);
}

// One line of the service's own on stderr, between the request lines.
void log_note(const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fprintf(stderr, "mspcfit-service: %s\n", line.c_str());
    std::fflush(stderr);
}

sigset_t shutdown_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Reads one request: keeps the method and the target, counts the header
// fields against their room and drops them (no route reads one), and drops
// the body, unless a route of `router` takes it: then it is kept up to that
// route's bound. A header field longer than the generic parser's field
// storage takes must not end the process; here none is stored.
class RequestReader : public http::basic_parser<true> {
  public:
    explicit RequestReader(const Router& router) : router_(router) { body_limit(kBodyLimit); }
    const std::string& method() const { return method_; }
    // The body kept for the route (empty when its route takes none).
    std::string take_body() { return std::move(body_); }
    std::size_t kept_bytes() const { return body_.size(); }
    // The bound the body was read against.
    std::uint64_t body_bound() const { return body_bound_; }
    bool keeps_body() const { return keep_body_; }
    http::verb verb() const { return verb_; }
    const std::string& target() const { return target_; }
    // Whether the client waits for "100 Continue" before it sends the body.
    bool expects_continue() const { return expects_continue_; }

  private:
    void on_request_impl(http::verb verb, beast::string_view method, beast::string_view target, int,
                         beast::error_code&) override {
        verb_ = verb;
        method_.assign(method.data(), method.size());
        target_.assign(target.data(), target.size());
        // Before the fields: the parser checks Content-Length against the
        // bound as the header ends.
        const std::string origin = origin_form(target_);
        const auto path = decode_url(std::string_view(origin).substr(0, origin.find('?')), false);
        const std::size_t limit = path ? router_.body_limit(method_, *path) : 0;
        if (limit != 0) {
            keep_body_ = true;
            body_bound_ = limit;
            body_limit(limit);
        }
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                       beast::error_code& ec) override {
        field_bytes_ += name.size() + value.size() + 4;  // ": " and CRLF
        if (field_bytes_ > kHeaderAllowance) ec = http::error::header_limit;
        if (beast::iequals(value, "100-continue") &&
            beast::iequals(name, http::to_string(http::field::expect)))
            expects_continue_ = true;
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        if (keep_body_) body_.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        if (keep_body_) body_.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    const Router& router_;
    http::verb verb_ = http::verb::unknown;
    std::string method_;
    std::string target_;
    std::size_t field_bytes_ = 0;
    bool expects_continue_ = false;
    bool keep_body_ = false;
    std::uint64_t body_bound_ = kBodyLimit;
    std::string body_;
};

class Session;

// The listening socket, the open connections and the workers.
class Transport {
  public:
    Transport(const Router& router, const ServiceOptions& options)
        : router_(router),
          options_(options),
          acceptor_(io_),
          retry_timer_(io_),
          grace_timer_(io_),
          worker_share_(static_cast<std::size_t>(std::max(1, options.threads / 2))),
          workers_(static_cast<std::size_t>(options.threads > 0 ? options.threads : 1)) {}

    // Binds host:port with SO_REUSEADDR only: with SO_REUSEPORT a second
    // server would bind the same address and silently take half the
    // connections. A taken address must fail the bind instead.
    bool bind(const std::string& host, int port);

    // Serves on the calling thread until stop() has run and every connection
    // has ended; then waits for the workers.
    void run();

    // Thread-safe: stops taking connections, closes those that have not sent
    // a whole request yet, and lets the others finish for kShutdownGrace.
    void request_stop() {
        asio::post(io_, [this] { stop(); });
    }

    asio::io_context& io() { return io_; }
    asio::thread_pool& workers() { return workers_; }
    const Router& router() const { return router_; }
    const ServiceOptions& options() const { return options_; }
    // Set when the shutdown grace has passed: routes still running stop.
    const std::atomic<bool>* stop_flag() const { return &stop_work_; }

    // Counts a new connection of `address`; false (and nothing counted) when
    // that address holds its share already.
    bool admit(const std::string& address);
    // I/O thread, after admit(address): when every connection is taken, the
    // place of a request not yet read whole from the address that holds the
    // most, the one whose deadline comes first (that one is closed, with a
    // log line). False, with *reason and the admission undone, when
    // `address` holds more than its share of the connections.
    bool make_room(const std::string& address, std::string* reason);
    // A session was dropped or evicted: it holds its place until it ends.
    void count_dropped() { ++dropped_open_; }
    void session_started(Session* session);

    // Runs a route's `job` on a worker, or keeps it waiting while the
    // requests of `address` hold their share of the workers (half of them,
    // at least one): one client's requests never keep every worker busy. The
    // job calls job_done(address) when its route has run.
    void run_job(const std::string& address, std::function<void()> job);
    void job_done(const std::string& address);
    void session_ended(Session* session, const std::string& admitted_address);

    // I/O thread: `session`'s unfinished request now holds `bytes`; when all
    // of them together hold more than kUnfinishedBudget, the largest ones are
    // dropped until they fit (the caller's own among them, perhaps).
    void hold(Session* session, std::size_t bytes);

  private:
    void accept();
    void stop();
    void close_all();
    // Under sessions_mutex_: whether a session may give its place to a newcomer.
    bool any_evictable() const;
    // Under sessions_mutex_: undoes the count of admit(address).
    void unadmit(const std::string& address);

    const Router& router_;
    const ServiceOptions& options_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_timer_;
    asio::steady_timer grace_timer_;
    bool stopping_ = false;       // I/O thread only
    bool accept_paused_ = false;  // under sessions_mutex_
    std::atomic<bool> stop_work_{false};
    std::mutex sessions_mutex_;
    std::set<Session*> sessions_;
    std::map<std::string, std::size_t> per_address_;  // under sessions_mutex_
    struct AddressJobs {
        std::size_t running = 0;
        std::deque<std::function<void()>> waiting;
    };
    std::mutex jobs_mutex_;
    std::map<std::string, AddressJobs> jobs_;  // under jobs_mutex_
    std::size_t worker_share_ = 1;
    std::size_t unfinished_bytes_ = 0;  // under sessions_mutex_
    std::size_t admitted_open_ = 0;     // under sessions_mutex_: admitted sessions open
    std::size_t dropped_open_ = 0;      // under sessions_mutex_: dropped ones not yet ended
    asio::thread_pool workers_;
};

// One connection: one request, one answer.
class Session : public std::enable_shared_from_this<Session> {
  public:
    // `address`: the client address counted by Transport::admit, or "" for a
    // connection that was not admitted.
    Session(tcp::socket socket, Transport& transport, std::string address)
        : stream_(std::move(socket)), transport_(transport), address_(std::move(address)) {
        transport_.session_started(this);
    }
    ~Session() { transport_.session_ended(this, address_); }

    void start() { wait_for_request(); }

    // A connection refused for its address (beyond its cap, or beyond its
    // share while every connection is taken): a one-line 503, nothing read.
    void start_refused(const std::string& reason) {
        state_ = State::kAnswering;
        start_ = Clock::now();
        drain_timeout_ = kRefusedDrainTimeout;
        refuse(503, reason);
    }

    // At shutdown (I/O thread): a connection that has not sent its whole
    // request yet (nothing, or half of it) is closed, as is one that only
    // drains; one whose request runs or whose answer goes out is served.
    void close_unless_serving() {
        if (state_ == State::kReading || state_ == State::kDraining) stream_.close();
    }

    // When the shutdown grace has passed (I/O thread).
    void close() { stream_.close(); }

    // Whether its request has not come whole yet (I/O thread): it may then
    // give its place to a newcomer when every connection is taken.
    bool evictable() const { return state_ == State::kReading && !dropped_; }
    // When its wait for the request ends (I/O thread).
    Clock::time_point read_deadline() const { return read_deadline_; }

    // Bytes its unfinished request holds (I/O thread, Transport::hold).
    std::size_t held() const { return held_; }
    void set_held(std::size_t bytes) { held_ = bytes; }
    const std::string& address() const { return address_; }

    // The unfinished requests held too much together, and this one the most,
    // or its place went to a newcomer (I/O thread, under the transport's
    // sessions mutex): closed without an answer, as a stalled client would be.
    bool dropped() const { return dropped_; }
    void drop() {
        if (!dropped_) transport_.count_dropped();
        dropped_ = true;
        held_ = 0;
        stream_.close();
    }

  private:
    using Answer = http::response<http::string_body>;
    using StreamHeader = http::response<http::empty_body>;

    enum class State { kReading, kAnswering, kDraining };

    void wait_for_request() {
        read_deadline_ = Clock::now() + kIdleTimeout;
        stream_.expires_after(kIdleTimeout);
        stream_.async_read_some(buffer_.prepare(kFirstRead),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->on_first_bytes(ec, n);
                                });
    }

    void on_first_bytes(beast::error_code ec, std::size_t n) {
        if (ec) return;  // the client left before asking anything
        start_ = Clock::now();
        buffer_.commit(n);
        const std::size_t header_limit = transport_.options().max_request_bytes + kHeaderAllowance;
        parser_.emplace(transport_.router());
        parser_->header_limit(static_cast<std::uint32_t>(header_limit));
        read_deadline_ = start_ + transport_.options().request_read_timeout;
        stream_.expires_after(transport_.options().request_read_timeout);
        parse_header();
    }

    // The header as it comes, a read at a time, what the buffer holds counted
    // against the bytes that all unfinished requests may hold together.
    void parse_header() {
        beast::error_code ec;
        if (buffer_.size() != 0) {
            buffer_.consume(parser_->put(buffer_.data(), ec));
            if (ec == http::error::need_more) ec = {};
        }
        if (ec || parser_->is_header_done()) return on_header(ec);
        transport_.hold(this, buffer_.capacity());
        if (dropped_) return;
        stream_.async_read_some(
            buffer_.prepare(kFirstRead),
            [self = shared_from_this()](beast::error_code read_ec, std::size_t n) {
                if (self->dropped_) return;
                if (read_ec) return self->on_header(read_ec);
                self->buffer_.commit(n);
                self->parse_header();
            });
    }

    // A client that sent "Expect: 100-continue" sends its body only after
    // "100 Continue" (RFC 9110 10.1.1); a body no route reads is taken and
    // dropped as any other.
    void on_header(beast::error_code ec) {
        if (ec || parser_->is_done()) return on_request(ec);
        if (!parser_->expects_continue()) return read_body();
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                              if (write_ec) return self->stream_.close();
                              self->read_body();
                          });
    }

    // The body as it comes, a read at a time; a body kept for its route
    // counts against the bytes that all unfinished requests may hold together.
    void read_body() {
        beast::error_code ec;
        // A put takes one piece of a chunked body at a time.
        while (buffer_.size() != 0 && !parser_->is_done()) {
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) ec = {};
            if (ec || used == 0) break;
        }
        if (ec || parser_->is_done()) return on_request(ec);
        transport_.hold(this, buffer_.capacity() + parser_->kept_bytes());
        if (dropped_) return;
        stream_.async_read_some(
            buffer_.prepare(kFirstRead),
            [self = shared_from_this()](beast::error_code read_ec, std::size_t n) {
                if (self->dropped_) return;
                if (read_ec == http::error::end_of_stream) read_ec = http::error::partial_message;
                if (read_ec) return self->on_request(read_ec);
                self->buffer_.commit(n);
                self->read_body();
            });
    }

    void on_request(beast::error_code ec) {
        transport_.hold(this, 0);
        if (ec) return refuse_unread(ec);
        state_ = State::kAnswering;
        method_ = parser_->method();
        head_ = parser_->verb() == http::verb::head;
        const std::string& target = parser_->target();
        if (target.size() > transport_.options().max_request_bytes)
            return refuse_long_target(target, false);
        Request request = make_request(method_, target);
        request.body = parser_->take_body();
        request.client_address = address_;
        route(std::move(request));
    }

    void refuse_unread(beast::error_code ec) {
        if (ec == http::error::header_limit) return refuse_long_header();
        if (ec == http::error::body_limit && parser_->keeps_body())
            return refuse(413, "request body longer than the bound of " +
                                   std::to_string(parser_->body_bound()) +
                                   " bytes (--max-import-bytes)");
        if (ec == http::error::body_limit)
            return refuse(413, "request body longer than " + std::to_string(kBodyLimit) +
                                   " bytes; this route takes none");
        if (ec == beast::error::timeout) {
            log_note("closed a connection from " + escape_for_log(address_) +
                     ": its request did not come whole within " +
                     std::to_string(transport_.options().request_read_timeout.count()) + " s");
            return stream_.close();
        }
        // Errors of the socket (reset) and an end before the message did: the
        // client left, and no one is there to answer.
        if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
            ec == http::error::end_of_stream || ec == http::error::partial_message)
            return stream_.close();
        refuse(400, "malformed request: " + ec.message());
    }

    void refuse_long_target(const std::string& target, bool drain) {
        const std::string_view path = std::string_view(target).substr(0, target.find('?'));
        path_ = decode_url(path, false).value_or(std::string(path));
        refuse(414,
               "request target of " + std::to_string(target.size()) +
                   " bytes is longer than the bound of " +
                   std::to_string(transport_.options().max_request_bytes) +
                   " bytes (--max-request-bytes)",
               drain);
    }

    // The header did not fit. When the request line was read, the fields
    // overflowed their room; else the line is cut off beyond the bound or the
    // whole header is too long, and the unparsed header is still in the buffer.
    void refuse_long_header() {
        const std::size_t bound = transport_.options().max_request_bytes;
        if (!parser_->target().empty()) {
            method_ = parser_->method();
            if (parser_->target().size() > bound)
                return refuse_long_target(parser_->target(), true);
            return refuse_long_fields();
        }
        const std::string_view received(static_cast<const char*>(buffer_.data().data()),
                                        buffer_.size());
        const std::size_t line_end = received.find('\n');
        if (line_end != std::string_view::npos && line_end <= bound) return refuse_long_fields();
        const std::size_t blank = received.find(' ');
        if (blank != std::string_view::npos) method_ = std::string(received.substr(0, blank));
        refuse(414, "request target longer than the bound of " + std::to_string(bound) +
                        " bytes (--max-request-bytes)");
    }

    void refuse_long_fields() {
        refuse(431,
               "request header fields longer than " + std::to_string(kHeaderAllowance) + " bytes");
    }

    // Runs the route on a worker; the answer comes back to the I/O thread.
    void route(Request request) {
        path_ = request.path;
        // Keeps the I/O loop running while no operation of ours is pending.
        auto work = asio::make_work_guard(transport_.io());
        transport_.run_job(address_, [self = shared_from_this(), request = std::move(request),
                                      work = std::move(work)]() mutable {
            // The deadline bounds the work, so it starts when the work does: a
            // wait behind the other requests of the address is not counted.
            request.deadline = Deadline(Clock::now() + self->transport_.options().request_deadline,
                                        self->transport_.stop_flag());
            Response response;
            std::string piece;
            bool more = false;
            try {
                self->transport_.router().dispatch(request, response);
                more = self->first_piece(response, &piece);
            } catch (const std::exception& error) {
                response = Response();
                send_error(response, 500, std::string("internal error: ") + error.what());
                more = false;
            }
            self->transport_.job_done(self->address_);
            // `self` is moved, not copied, so that the session ends on the I/O thread.
            auto executor = self->stream_.get_executor();
            asio::post(executor,
                       [self = std::move(self), response = std::move(response),
                        piece = std::move(piece), more, work = std::move(work)]() mutable {
                           if (more)
                               return self->answer_in_pieces(std::move(response), std::move(piece));
                           self->answer(std::move(response), false);
                       });
        });
    }

    // On a worker: the first piece of a body that comes from a source. A
    // body of one piece becomes the answer's body (false); else the piece is
    // the first of several (true). A HEAD answer makes the body only to count it.
    bool first_piece(Response& response, std::string* piece) {
        if (!response.source) return false;
        std::shared_ptr<BodySource> source = std::move(response.source);
        bool done = source->next_piece(piece, kPieceBytes);
        if (refused(*source, response, piece)) return false;
        if (done) {
            response.body = std::move(*piece);
            return false;
        }
        if (!head_) {
            response.source = std::move(source);
            return true;
        }
        std::size_t length = piece->size();
        while (!done) {
            done = source->next_piece(piece, kPieceBytes);
            if (refused(*source, response, piece)) return false;
            length += piece->size();
        }
        piece->clear();
        head_length_ = length;
        return false;
    }

    // Whether `source` could not make its piece; then *response is its refusal.
    static bool refused(const BodySource& source, Response& response, std::string* piece) {
        int status = 500;
        std::string reason;
        if (!source.failed(&status, &reason)) return false;
        piece->clear();
        response = Response();
        send_error(response, status, reason);
        return true;
    }

    void refuse(int status, const std::string& reason, bool drain = true) {
        state_ = State::kAnswering;
        Response response;
        send_error(response, status, reason);
        answer(std::move(response), drain);
    }

    // Takes the body over: an answer of a few hundred kilobytes is not copied.
    void answer(Response response, bool drain) {
        answer_.result(static_cast<unsigned>(response.status));
        answer_.version(11);
        answer_.keep_alive(false);
        if (!response.content_type.empty())
            answer_.set(http::field::content_type, response.content_type);
        if (head_) {
            answer_.content_length(head_length_ ? *head_length_ : response.body.size());
        } else {
            answer_.body() = std::move(response.body);
            answer_.prepare_payload();
        }
        status_ = response.status;
        drain_ = drain;
        make_room_for(answer_.body().size());
        stream_.expires_after(kWriteTimeout);
        http::async_write(stream_, answer_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_written(ec);
                          });
    }

    // A send buffer that takes the whole answer at once, up to a bound: the
    // kernel's small first buffer would make a large answer go out in rounds,
    // each waiting for the client to read the last.
    void make_room_for(std::size_t body_bytes) {
        const std::size_t wanted = std::min(body_bytes + kHeaderRoom, kMaxSendBuffer);
        beast::error_code ec;
        asio::socket_base::send_buffer_size current;
        stream_.socket().get_option(current, ec);
        if (ec || static_cast<std::size_t>(current.value()) >= wanted) return;
        stream_.socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(wanted)),
                                    ec);
    }

    // A body of several pieces, with chunked transfer coding: the header and
    // the first piece now, each further piece made on a worker once the one
    // before has gone into the socket.
    void answer_in_pieces(Response response, std::string first) {
        stream_header_.result(static_cast<unsigned>(response.status));
        stream_header_.version(11);
        stream_header_.keep_alive(false);
        if (!response.content_type.empty())
            stream_header_.set(http::field::content_type, response.content_type);
        stream_header_.chunked(true);
        status_ = response.status;
        drain_ = false;
        source_ = std::move(response.source);
        piece_ = std::move(first);
        last_piece_ = false;
        make_room_for(piece_.size());
        serializer_.emplace(stream_header_);
        stream_.expires_after(kWriteTimeout);
        http::async_write_header(stream_, *serializer_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     if (ec) return self->on_written(ec);
                                     self->write_piece();
                                 });
    }

    void write_piece() {
        if (piece_.empty() && !last_piece_)
            return make_next_piece();  // an empty chunk would end it
        chunk_size_ = piece_.empty() ? std::string() : to_hex(piece_.size()) + "\r\n";
        static constexpr std::string_view kEnd = "\r\n";
        static constexpr std::string_view kLastEnd = "\r\n0\r\n\r\n";
        static constexpr std::string_view kLastAlone = "0\r\n\r\n";
        const std::string_view tail = !last_piece_ ? kEnd : piece_.empty() ? kLastAlone : kLastEnd;
        const std::array<asio::const_buffer, 3> buffers = {asio::buffer(chunk_size_),
                                                           asio::buffer(piece_),
                                                           asio::buffer(tail.data(), tail.size())};
        stream_.expires_after(kWriteTimeout);
        asio::async_write(stream_, buffers,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || self->last_piece_) return self->on_written(ec);
                              self->make_next_piece();
                          });
    }

    void make_next_piece() {
        auto work = asio::make_work_guard(transport_.io());
        asio::post(transport_.workers(), [self = shared_from_this(),
                                          work = std::move(work)]() mutable {
            bool done = true;
            try {
                done = self->source_->next_piece(&self->piece_, kPieceBytes);
                int status = 0;
                std::string reason;
                if (self->source_->failed(&status, &reason)) {
                    // The status line has gone out: the answer can only be cut off.
                    log_note("the answer to " + escape_for_log(self->path_) +
                             " was cut off: " + reason);
                    self->piece_.clear();
                    self->broken_ = true;
                }
            } catch (const std::exception&) {
                // Out of memory, say: the body cannot go on, and the answer is
                // cut off without its last chunk, which the client sees.
                self->piece_.clear();
                self->broken_ = true;
            }
            auto executor = self->stream_.get_executor();
            asio::post(executor, [self = std::move(self), done, work = std::move(work)]() mutable {
                if (self->broken_)
                    return self->on_written(beast::error_code(asio::error::operation_aborted));
                self->last_piece_ = done;
                self->write_piece();
            });
        });
    }

    static std::string to_hex(std::size_t n) {
        char text[2 * sizeof n + 1];
        const int length = std::snprintf(text, sizeof text, "%zx", n);
        return std::string(text, static_cast<std::size_t>(length));
    }

    void on_written(beast::error_code ec) {
        log_request(method_.empty() ? "-" : method_, path_.empty() ? "-" : path_, status_, start_);
        source_.reset();
        piece_ = std::string();
        if (ec) return stream_.close();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!drain_) return stream_.close();
        state_ = State::kDraining;
        stream_.expires_after(drain_timeout_);
        drain();
    }

    void drain() {
        scratch_.resize(64 * 1024);
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > kDrainLimit)
                                        return self->stream_.close();
                                    self->drain();
                                });
    }

    beast::tcp_stream stream_;
    Transport& transport_;
    const std::string address_;
    beast::flat_buffer buffer_;
    std::optional<RequestReader> parser_;
    Answer answer_;
    State state_ = State::kReading;
    bool head_ = false;
    std::optional<std::size_t> head_length_;  // a HEAD answer's counted body
    // The answer in pieces.
    StreamHeader stream_header_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    std::shared_ptr<BodySource> source_;
    std::string piece_;
    std::string chunk_size_;
    bool last_piece_ = false;
    bool broken_ = false;
    std::chrono::steady_clock::duration drain_timeout_ = kDrainTimeout;
    bool drain_ = false;
    int status_ = 0;
    std::string method_, path_;
    Clock::time_point start_ = Clock::now();
    std::vector<char> scratch_;
    std::size_t drained_ = 0;
    std::size_t held_ = 0;  // counted in Transport's unfinished bytes
    bool dropped_ = false;
    Clock::time_point read_deadline_ = Clock::now();
};

bool Transport::bind(const std::string& host, int port) {
    beast::error_code ec;
    tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return false;
    for (const auto& entry : endpoints) {
        beast::error_code step;
        acceptor_.open(entry.endpoint().protocol(), step);
        if (!step) acceptor_.set_option(asio::socket_base::reuse_address(true), step);
        if (!step) acceptor_.bind(entry.endpoint(), step);
        if (!step) acceptor_.listen(asio::socket_base::max_listen_connections, step);
        if (!step) return true;
        beast::error_code ignored;
        acceptor_.close(ignored);
    }
    return false;
}

void Transport::run() {
    accept();
    // Room for kMaxConnections sockets besides the store's files.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096 &&
        files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // A handler that throws ends only its own connection (its state is let go
    // while the exception unwinds); the loop goes on with the others.
    for (;;) {
        try {
            io_.run();
            break;
        } catch (const std::exception& error) {
            log_note(std::string("a connection failed: ") + error.what());
        }
    }
    workers_.join();
}

void Transport::accept() {
    if (stopping_) return;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        if (sessions_.size() >= kMaxConnections + kRefusalRoom ||
            (admitted_open_ >= kMaxConnections + dropped_open_ && !any_evictable())) {
            accept_paused_ = true;
            return;
        }
    }
    acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
        if (stopping_) return;
        if (ec) {
            // Out of descriptors, say: try again shortly instead of spinning.
            retry_timer_.expires_after(std::chrono::milliseconds(50));
            retry_timer_.async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec) accept();
            });
            return;
        }
        // The answer goes out in one write and the socket is shut at once;
        // Nagle's delay would only hold back its last segment.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        beast::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        const std::string address = peer_ec ? std::string("?") : peer.address().to_string();
        std::string reason;
        if (!admit(address)) {
            std::make_shared<Session>(std::move(socket), *this, std::string())
                ->start_refused("too many connections from " + address + " (at most " +
                                std::to_string(options_.max_connections_per_address) +
                                " at once, --max-connections-per-address)");
        } else if (!make_room(address, &reason)) {
            std::make_shared<Session>(std::move(socket), *this, std::string())
                ->start_refused(reason);
        } else {
            std::make_shared<Session>(std::move(socket), *this, address)->start();
        }
        accept();
    });
}

void Transport::stop() {
    stopping_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        for (Session* session : sessions_) {
            // A session whose last owner is letting go right now is skipped.
            if (auto owner = session->weak_from_this().lock()) open.push_back(std::move(owner));
        }
    }
    for (const auto& session : open) session->close_unless_serving();
    if (open.empty()) return;
    grace_timer_.expires_after(kShutdownGrace);
    grace_timer_.async_wait([this](beast::error_code ec) {
        if (!ec) close_all();
    });
}

// The grace has passed: routes still running stop at their next look at the
// deadline, and every connection is closed.
void Transport::close_all() {
    stop_work_ = true;
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        for (Session* session : sessions_) {
            if (auto owner = session->weak_from_this().lock()) open.push_back(std::move(owner));
        }
    }
    for (const auto& session : open) session->close();
}

void Transport::run_job(const std::string& address, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        AddressJobs& jobs = jobs_[address];
        if (jobs.running >= worker_share_) {
            jobs.waiting.push_back(std::move(job));
            return;
        }
        ++jobs.running;
    }
    asio::post(workers_, std::move(job));
}

void Transport::job_done(const std::string& address) {
    std::function<void()> next;
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        const auto found = jobs_.find(address);
        if (found == jobs_.end()) return;
        AddressJobs& jobs = found->second;
        if (jobs.waiting.empty()) {
            if (--jobs.running == 0) jobs_.erase(found);
            return;
        }
        next = std::move(jobs.waiting.front());
        jobs.waiting.pop_front();
    }
    asio::post(workers_, std::move(next));
}

bool Transport::admit(const std::string& address) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    std::size_t& count = per_address_[address];
    if (count >= options_.max_connections_per_address) {
        if (count == 0) per_address_.erase(address);
        return false;
    }
    ++count;
    ++admitted_open_;
    return true;
}

bool Transport::any_evictable() const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [](const Session* s) { return s->evictable(); });
}

bool Transport::make_room(const std::string& address, std::string* reason) {
    std::shared_ptr<Session> evicted;
    std::size_t victim_count = 0, share = 0;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        if (admitted_open_ <= kMaxConnections + dropped_open_) return true;
        share = std::max<std::size_t>(1, kMaxConnections / per_address_.size());
        const std::size_t own = per_address_[address];
        if (own > share) {
            *reason = "all " + std::to_string(kMaxConnections) + " connections are taken, and " +
                      address + " holds " + std::to_string(own - 1) + " of them; its share is " +
                      std::to_string(share) + "; try again later";
            unadmit(address);
            return false;
        }
        // The address that holds the most, and of its requests the one whose
        // deadline comes first.
        Session* victim = nullptr;
        for (Session* s : sessions_) {
            const auto held = per_address_.find(s->address());
            if (!s->evictable() || held == per_address_.end() || s->address() == address) continue;
            const std::size_t count = held->second;
            if (!victim || count > victim_count ||
                (count == victim_count && s->read_deadline() < victim->read_deadline())) {
                victim = s;
                victim_count = count;
            }
        }
        // Every connection is being answered: the newcomer takes one place
        // more, and accepting waits until one ends.
        if (!victim || victim_count <= share) return true;
        unfinished_bytes_ -= victim->held();
        if (auto owner = victim->weak_from_this().lock()) evicted = std::move(owner);
        victim->drop();
    }
    if (evicted) {
        log_note("closed a connection from " + escape_for_log(evicted->address()) +
                 ": its request had not come whole while all " + std::to_string(kMaxConnections) +
                 " connections were taken, and its address held " + std::to_string(victim_count) +
                 " of them, more than its share of " + std::to_string(share));
    }
    return true;
}

void Transport::unadmit(const std::string& address) {
    --admitted_open_;
    const auto counted = per_address_.find(address);
    if (counted != per_address_.end() && --counted->second == 0) per_address_.erase(counted);
}

void Transport::session_started(Session* session) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    sessions_.insert(session);
}

void Transport::hold(Session* session, std::size_t bytes) {
    std::vector<std::shared_ptr<Session>> dropped;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        unfinished_bytes_ += bytes;
        unfinished_bytes_ -= session->held();
        session->set_held(bytes);
        while (unfinished_bytes_ > kUnfinishedBudget) {
            Session* largest = nullptr;
            for (Session* s : sessions_)
                if (!largest || s->held() > largest->held()) largest = s;
            if (!largest || largest->held() == 0) break;
            unfinished_bytes_ -= largest->held();
            if (auto owner = largest->weak_from_this().lock()) dropped.push_back(std::move(owner));
            largest->drop();
        }
    }
    for (const auto& s : dropped) {
        log_note("dropped an unfinished request from " + escape_for_log(s->address()) +
                 ": unfinished requests held more than " + std::to_string(kUnfinishedBudget >> 20) +
                 " MiB together");
    }
}

void Transport::session_ended(Session* session, const std::string& admitted_address) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    unfinished_bytes_ -= session->held();
    sessions_.erase(session);
    if (session->dropped()) --dropped_open_;
    if (!admitted_address.empty()) unadmit(admitted_address);
    // The last connection after a stop: the grace timer need not hold the
    // loop any longer.
    if (sessions_.empty()) {
        asio::post(io_, [this] {
            std::lock_guard<std::mutex> again(sessions_mutex_);
            if (stopping_ && sessions_.empty()) grace_timer_.cancel();
        });
    }
    if (accept_paused_) {
        accept_paused_ = false;
        asio::post(io_, [this] { accept(); });
    }
}

}  // namespace

int serve(const ServiceOptions& options) {
    // Blocked before any thread starts, so every worker inherits the mask and
    // only the waiter below ever sees the two signals.
    const sigset_t signals = shutdown_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string reason, note;
    const auto store = Store::open(options.store_path, &reason, options.cache_bytes, &note);
    if (!store) {
        std::fprintf(stderr, "mspcfit-service: %s\n", reason.c_str());
        return kExitStore;
    }
    if (!note.empty()) std::fprintf(stderr, "mspcfit-service: %s\n", note.c_str());
    store->set_log(log_note);

    Router router;
    register_history_routes(router, *store, options);
    register_cleaning_routes(router, *store, options);
    register_stored_period_routes(router, *store);
    register_holes_routes(router, *store, options);
    register_import_routes(router, options);

    Transport transport(router, options);
    if (!transport.bind(options.host, options.port)) {
        std::fprintf(stderr, "mspcfit-service: cannot listen on %s:%d\n", options.host.c_str(),
                     options.port);
        return kExitListen;
    }
    std::fprintf(stderr, "listening on %s:%d\n", options.host.c_str(), options.port);
    std::fflush(stderr);

    // The waiter takes SIGTERM or SIGINT and asks the transport to stop; the
    // request waits in the I/O queue if the loop has not started yet.
    std::atomic<bool> done{false};
    std::thread waiter([&transport, &done, signals] {
        while (!done) {
            const timespec poll{0, 100 * 1000 * 1000};
            if (sigtimedwait(&signals, nullptr, &poll) > 0) {
                transport.request_stop();
                return;
            }
        }
    });
    transport.run();
    done = true;
    waiter.join();
    std::fprintf(stderr, "mspcfit-service: stopped\n");
    return kExitOk;
}

}  // namespace mspcfit::service
