// The serve command: routes, request log, and shutdown on SIGTERM and SIGINT.
#include "mspcfit/service/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "mspcfit/service/answer.h"
#include "mspcfit/service/cleaning_routes.h"
#include "mspcfit/service/history_routes.h"
#include "mspcfit/service/store.h"

namespace mspcfit::service {
namespace {

using Clock = std::chrono::steady_clock;

// A request runs on one worker thread from routing to logging, so the start
// time can wait there.
thread_local Clock::time_point request_start;

std::mutex log_mutex;

void log_request(const httplib::Request& req, const httplib::Response& res) {
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - request_start).count();
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fprintf(stderr, "%s %s %d %.3f ms\n", req.method.c_str(), req.path.c_str(), res.status,
                 ms);
    std::fflush(stderr);
}

sigset_t shutdown_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

int serve(const ServiceOptions& options) {
    // Blocked before any thread starts, so every worker inherits the mask and
    // only the waiter below ever sees the two signals.
    const sigset_t signals = shutdown_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string reason;
    const auto store = Store::open(options.store_path, &reason);
    if (!store) {
        std::fprintf(stderr, "mspcfit-service: %s\n", reason.c_str());
        return kExitStore;
    }

    httplib::Server server;
    const int threads = options.threads > 0 ? options.threads : 1;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // One request per connection, as the module sends them: no idle keep-alive
    // connection then holds a worker, and a shutdown never waits on one.
    server.set_keep_alive_max_count(1);
    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        request_start = Clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    using ErrorHandler = httplib::Server::HandlerWithResponse;
    server.set_error_handler(ErrorHandler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_error(res, res.status, "no route for " + req.method + " " + req.path);
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_logger(log_request);
    register_history_routes(server, *store, options);
    register_cleaning_routes(server, *store, options);

    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a
    // second server binds the same address and silently takes half the
    // connections. A taken address must fail the bind instead.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (!server.bind_to_port(options.host, options.port)) {
        std::fprintf(stderr, "mspcfit-service: cannot listen on %s:%d\n", options.host.c_str(),
                     options.port);
        return kExitListen;
    }
    std::fprintf(stderr, "listening on %s:%d\n", options.host.c_str(), options.port);
    std::fflush(stderr);

    // The waiter takes SIGTERM or SIGINT and stops the server; it keeps asking
    // until the listen loop has ended, since a stop that comes before the loop
    // runs has nothing to stop yet.
    std::atomic<bool> done{false};
    std::thread waiter([&server, &done, signals] {
        bool signalled = false;
        while (!signalled && !done) {
            const timespec poll{0, 100 * 1000 * 1000};
            signalled = sigtimedwait(&signals, nullptr, &poll) > 0;
        }
        while (signalled && !done) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    server.listen_after_bind();
    done = true;
    waiter.join();
    std::fprintf(stderr, "mspcfit-service: stopped\n");
    return kExitOk;
}

}  // namespace mspcfit::service
