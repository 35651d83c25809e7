// HttpSession against a small loopback server: a fresh connection per
// request, the watch, the time-out per wait, the body bound and the proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "get_once.h"
#include "mspcfit/history/http_client.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using mspcfit::http::ErrorKind;
using mspcfit::http::HttpResult;
using mspcfit::http::HttpSession;
using mspcfit::http::RequestOptions;

// Serves every accepted connection with `behaviour` on a thread of its own,
// on 127.0.0.1 and a port the system picks. Stops when destroyed.
class LoopbackServer {
  public:
    using Behaviour = std::function<void(LoopbackServer&, tcp::socket&)>;

    // The acceptor binds and listens here, so address() is valid and clients can queue before the
    // thread first runs. The thread starts in the body, not in the initialiser list, because
    // accept_loop() uses members declared after thread_, such as stopping_ and connections_.
    explicit LoopbackServer(Behaviour behaviour)
        : behaviour_(std::move(behaviour)),
          acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // An accept with no client waiting then returns at once with an error, which lets
        // accept_loop() look at stopping_ again. A blocking accept would hold up the join in the
        // destructor.
        acceptor_.non_blocking(true);
        thread_ = std::thread([this] { accept_loop(); });
    }
    // The order matters: the flag ends accept_loop(), and once that thread is joined nobody adds
    // to workers_, so the loop can walk it without a lock. A behaviour has to return for its join
    // to end: idle() sees the flag, while a loop over read_head() ends when the peer closes. The
    // tests declare the session after the server, so it is destroyed first.
    ~LoopbackServer() {
        stopping_ = true;
        thread_.join();
        for (std::thread& worker : workers_) worker.join();
    }

    std::string address() const {
        return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    int connections() const { return connections_; }
    bool stopping() const { return stopping_; }
    // Returns a copy made under the lock, so a test can look at it while workers still append.
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }

    // The next request head, or "" when the peer closed first.
    std::string read_head(tcp::socket& socket) {
        std::string head;
        char buffer[1024];
        // A head may arrive in several pieces, so reading goes on until the blank line that ends
        // it. Bytes that came after the blank line in the same read are returned with the head and
        // not kept for the next call; the tests send GET requests, where none are expected.
        while (head.find("\r\n\r\n") == std::string::npos) {
            boost::system::error_code error;
            const std::size_t got = socket.read_some(asio::buffer(buffer), error);
            // A close and a read error look the same to the caller, and a head cut short is not
            // recorded. The loop in keep_alive() ends on this empty string.
            if (error) return {};
            head.append(buffer, got);
        }
        // Connections run on threads of their own and share heads_. Only the request line is
        // stored, such as "GET /x?first HTTP/1.1", while the caller gets the head with all its
        // lines.
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head.substr(0, head.find("\r\n")));
        return head;
    }

    // Waits until the server stops (at most 10 s).
    void idle() {
        // The flag is polled every 10 ms, so a server being destroyed is held up only briefly. The
        // 10 s limit lets the worker finish even if the test itself hangs on its request.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stopping_ && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    void accept_loop() {
        while (!stopping_) {
            boost::system::error_code error;
            tcp::socket socket(context_);
            acceptor_.accept(socket, error);
            if (error) {
                // Usually this means that no client is waiting; the short sleep keeps the loop
                // from spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // Counted before the worker starts, so a client that has received an answer is already
            // included in connections().
            ++connections_;
            // Whether an accepted socket takes over the listener's non-blocking mode depends on
            // the platform. The behaviours need blocking reads: otherwise read_head() would take
            // "no data yet" for a closed peer.
            socket.non_blocking(false);
            // The socket moves into the thread's own closure, which is mutable because a behaviour
            // takes it by non-const reference. Using `this` is sound because the destructor joins
            // the workers before the members go.
            workers_.emplace_back([this, s = std::move(socket)]() mutable {
                boost::system::error_code ignored;
                behaviour_(*this, s);
                // A behaviour that returns thereby closes its connection. One that wants the
                // client to keep waiting has to stay inside, as with idle().
                s.shutdown(tcp::socket::shutdown_both, ignored);
                s.close(ignored);
            });
        }
    }

    Behaviour behaviour_;
    // Declared before acceptor_, which is built on it and must be destroyed before it.
    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::vector<std::thread> workers_;
    // Set by the thread that destroys the server and read by the accept thread and the workers,
    // hence atomic.
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    // Guards heads_; the flag and the counter are atomic, and workers_ is passed on by the join.
    std::mutex mutex_;
    std::vector<std::string> heads_;
};

std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends all the bytes unless an error comes first. Errors are dropped because a client may rightly
// hang up in the middle of an answer, as when a body passes its bound.
void write(tcp::socket& socket, const std::string& bytes) {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
}

// Answers every request of a connection and keeps it open.
LoopbackServer::Behaviour keep_alive(const std::string& body) {
    // The body is captured by value, since the behaviour outlives the call that made it.
    return [body](LoopbackServer& server, tcp::socket& socket) {
        while (!server.read_head(socket).empty()) write(socket, answer(body));
    };
}

void never_answers(LoopbackServer& server, tcp::socket& socket) {
    server.read_head(socket);
    // Returning at once would close the connection, and the client would see its end instead of a
    // wait.
    server.idle();
}

// Stops the transfer on its `stop_at`-th look.
class CountingWatch final : public mspcfit::http::TransferWatch {
  public:
    explicit CountingWatch(int stop_at) : stop_at_(stop_at) {}
    // With stop_at 3 the first two looks return true and the third returns false, so `calls` ends
    // at 3 if nobody asks again.
    bool keep_going() noexcept override { return ++calls < stop_at_; }
    int calls = 0;

  private:
    int stop_at_;
};

TEST(HttpSessionTransfer, EveryRequestOpensAFreshConnection) {
    // This server would serve further requests on the same connection, so a count of 3 is the
    // client's own doing.
    LoopbackServer server(keep_alive("[]"));
    HttpSession session;
    for (int i = 0; i < 3; ++i) {
        const HttpResult result = get_once(session, "http://" + server.address() + "/x", {}, 5.0);
        ASSERT_TRUE(result.answered()) << result.error_message;
        EXPECT_EQ(result.body, "[]");
    }
    EXPECT_EQ(server.connections(), 3);
}

TEST(HttpSessionTransfer, TheWatchEndsATransferThatWaits) {
    LoopbackServer server(never_answers);
    HttpSession session;
    RequestOptions options;  // no time-out: only the watch can end it
    CountingWatch watch(3);
    options.watch = &watch;
    HttpResult result;
    session.get("http://" + server.address() + "/x", options, result);
    EXPECT_EQ(result.error, ErrorKind::interrupted);
    // An exact count: the watch was asked until it refused, and not once more.
    EXPECT_EQ(watch.calls, 3);
    EXPECT_TRUE(result.body.empty());
}

TEST(HttpSessionTransfer, TheTimeOutBoundsAWaitForData) {
    LoopbackServer server([](LoopbackServer& s, tcp::socket& socket) {
        s.read_head(socket);
        // Ten bytes are declared and five sent, so the wait falls in the middle of the body, after
        // the answer has begun.
        write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
        s.idle();
    });
    HttpSession session;
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = get_once(session, "http://" + server.address() + "/x", {}, 0.2);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.error, ErrorKind::timeout);
    // Only the lower limit is checked; an upper one would depend on how busy the machine is.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
}

TEST(HttpSessionTransfer, ASteadyStreamOutlastsTheTimeOut) {
    // Ten pieces 60 ms apart: 0.6 s in all, three times the time-out.
    LoopbackServer server([](LoopbackServer& s, tcp::socket& socket) {
        s.read_head(socket);
        write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        for (char c = '0'; c <= '9'; ++c) {
            // Each pause stays well under the 200 ms allowed for a wait. A limit on the whole
            // transfer would strike after about three digits, at 60, 120 and 180 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            write(socket, std::string(1, c));
        }
    });
    HttpSession session;
    const HttpResult result = get_once(session, "http://" + server.address() + "/x", {}, 0.2);
    ASSERT_TRUE(result.answered()) << result.error_message;
    EXPECT_EQ(result.body, "0123456789");
}

struct BoundCase {
    const char* name;
    bool chunked;
    std::size_t body_bytes;
    // 0 means no bound: the row "no_bound" expects all its 5000 bytes.
    std::size_t bound;
    ErrorKind expected;
};

class BodyBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BodyBoundTest, ALongerBodyEndsTheTransfer) {
    const BoundCase c = GetParam();
    const std::string body(c.body_bytes, 'x');
    // Captures by reference, so `c` and `body` must be declared before the server, whose
    // destructor waits for the workers that use them.
    LoopbackServer server([&](LoopbackServer& s, tcp::socket& socket) {
        s.read_head(socket);
        // With a declared length the excess shows in the head already; a chunked reply states no
        // total, so the client has to count while it reads.
        if (!c.chunked) {
            write(socket, answer(body));
            return;
        }
        std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 100) {
            const std::string piece = body.substr(at, 100);
            char size[16];
            // Chunk sizes are hexadecimal: 100 bytes are announced as "64". A body of 1001 bytes
            // becomes ten such chunks and a last one of size "1".
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            reply += size + piece + "\r\n";
        }
        write(socket, reply + "0\r\n\r\n");
    });
    HttpSession session;
    RequestOptions options;
    options.max_body_bytes = c.bound;
    HttpResult result;
    session.get("http://" + server.address() + "/x", options, result);
    EXPECT_EQ(result.error, c.expected) << result.error_message;
    if (c.expected == ErrorKind::none) {
        EXPECT_EQ(result.body, body);
    } else {
        // A body over the bound is dropped whole, not cut to the bound, and the message names the
        // bound that was passed.
        EXPECT_TRUE(result.body.empty());
        EXPECT_NE(result.error_message.find(std::to_string(c.bound)), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, BodyBoundTest,
    ::testing::Values(BoundCase{"length_at_bound", false, 1000, 1000, ErrorKind::none},
                      BoundCase{"length_over", false, 1001, 1000, ErrorKind::too_large},
                      BoundCase{"chunked_at_bound", true, 1000, 1000, ErrorKind::none},
                      BoundCase{"chunked_over", true, 1001, 1000, ErrorKind::too_large},
                      BoundCase{"no_bound", true, 5000, 0, ErrorKind::none}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return info.param.name; });

// Answers whose heads declare the body's length more than once: one length
// stated twice is that length, two different ones end the exchange (RFC
// 9112, 6.3), each answer of a redirect chain counted on its own.
struct LengthCase {
    const char* name;
    const char* reply;  // the whole reply to the first request
    ErrorKind expected;
};

// The replies below carry these same bytes. A client that believed the length 9 would return "[[0,
// 1], ", a cut body that looks like an answer.
const char kTwoRows[] = "[[0, 1], [1, 2]]";  // 16 bytes

class DeclaredLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(DeclaredLengthTest, TwoDifferentLengthsAreABadHeader) {
    const LengthCase c = GetParam();
    LoopbackServer server([&](LoopbackServer& s, tcp::socket& socket) {
        s.read_head(socket);
        write(socket, c.reply);
    });
    HttpSession session;
    const HttpResult result = get_once(session, "http://" + server.address() + "/x", {}, 5.0);
    EXPECT_EQ(result.error, c.expected) << result.error_message;
    if (c.expected == ErrorKind::none) {
        EXPECT_EQ(result.body, kTwoRows);
    } else {
        EXPECT_TRUE(result.body.empty());
        // The message is the same whether the lengths stand on two lines or on one. They are
        // compared as numbers: 16 and 016 agree, so that row gets its body.
        EXPECT_NE(result.error_message.find("Content-Length 9 and 16"), std::string::npos)
            << result.error_message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Heads, DeclaredLengthTest,
    ::testing::Values(
        LengthCase{"two_lines_differ",
                   "HTTP/1.1 200 OK\r\nContent-Length: 9\r\ncontent-length: 16\r\n\r\n"
                   "[[0, 1], [1, 2]]",
                   ErrorKind::bad_header},
        LengthCase{"one_line_two_values",
                   "HTTP/1.1 200 OK\r\nContent-Length: 9, 16\r\n\r\n[[0, 1], [1, 2]]",
                   ErrorKind::bad_header},
        LengthCase{"the_same_length_twice",
                   "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nContent-Length: 016\r\n\r\n"
                   "[[0, 1], [1, 2]]",
                   ErrorKind::none}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

TEST(HttpSessionTransfer, EveryAnswerOfARedirectDeclaresItsOwnLength) {
    LoopbackServer server([](LoopbackServer& s, tcp::socket& socket) {
        const std::string head = s.read_head(socket);
        // A prefix test: rfind() from position 0 can match at the start only. The blank after "/x"
        // keeps longer paths out.
        if (head.rfind("GET /x ", 0) == 0) {
            // The lengths 2 here and 16 in the next answer would clash if the heads of the chain
            // were taken together. The behaviour returns after one answer, so the request for /y
            // comes on a connection of its own.
            write(socket, "HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 2\r\n\r\nno");
        } else {
            write(socket, answer(kTwoRows));
        }
    });
    HttpSession session;
    const HttpResult result = get_once(session, "http://" + server.address() + "/x", {}, 5.0);
    ASSERT_TRUE(result.answered()) << result.error_message;
    EXPECT_EQ(result.body, kTwoRows);
}

TEST(HttpSessionTransfer, AChosenProxyIsAskedForTheAbsoluteAddress) {
    LoopbackServer proxy(keep_alive("[1]"));
    HttpSession session;
    RequestOptions options;
    options.proxy.use = true;
    options.proxy.url = proxy.address();
    HttpResult result;
    // A host that cannot be resolved: only the proxy can answer for it.
    session.get("http://history.invalid:9000/path?q=1", options, result);
    ASSERT_TRUE(result.answered()) << result.error_message;
    EXPECT_EQ(result.body, "[1]");
    ASSERT_EQ(proxy.heads().size(), 1u);
    // A proxy learns the target from the request line, so scheme, host, port and query must all be
    // there; a direct request carries the path and query only.
    EXPECT_EQ(proxy.heads()[0], "GET http://history.invalid:9000/path?q=1 HTTP/1.1");
}

}  // namespace

// An address the client cannot send as given: cut by a NUL byte, or longer
// than libcurl takes (8000000 bytes), which would otherwise leave the
// previous request's address in the session's handle.
class UnsendableAddressTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnsendableAddressTest, IsNeverSentAndNeverReplacedByTheLastOne) {
    LoopbackServer server(keep_alive("[]"));
    HttpSession session;
    const std::string base = "http://" + server.address() + "/x";
    // Leaves a valid address in the session, so that a client which fell back on it would be
    // noticed below.
    ASSERT_TRUE(get_once(session, base + "?first", {}, 5.0).answered());

    std::string bad = base + "?second=";
    // The parameter is a C string; wrapping it compares the text instead of two pointers.
    if (std::string(GetParam()) == "nul") {
        bad += std::string("a\0b", 3);
    } else {
        // One byte more than the limit even without the base in front.
        bad += std::string(8000001, 'a');
    }
    const HttpResult refused = get_once(session, bad, {}, 5.0);
    EXPECT_EQ(refused.error, ErrorKind::other);
    EXPECT_FALSE(refused.error_message.empty());
    EXPECT_TRUE(refused.body.empty());

    const HttpResult third = get_once(session, base + "?third", {}, 5.0);
    ASSERT_TRUE(third.answered()) << third.error_message;
    const std::vector<std::string> heads = server.heads();
    // The refused request left no head. Had the first address been sent again in its place, there
    // would be three heads with "?first" twice.
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0], "GET /x?first HTTP/1.1");
    EXPECT_EQ(heads[1], "GET /x?third HTTP/1.1");
}

INSTANTIATE_TEST_SUITE_P(Addresses, UnsendableAddressTest, ::testing::Values("nul", "too_long"));

TEST(HttpSessionTransfer, AHeaderLineWithANulIsNeverSent) {
    LoopbackServer server(keep_alive("[]"));
    HttpSession session;
    const HttpResult result =
        get_once(session, "http://" + server.address() + "/x", {std::string("A: b\0c", 6)}, 5.0);
    // The line is refused whole, not sent as "A: b", and the zero below shows that no connection
    // was opened for it.
    EXPECT_EQ(result.error, ErrorKind::other);
    EXPECT_EQ(server.connections(), 0);
}
