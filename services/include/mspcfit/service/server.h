// The serve command: our history and cleaning routes on one HTTP server.
#ifndef MSPCFIT_SERVICE_SERVER_H
#define MSPCFIT_SERVICE_SERVER_H

#include "mspcfit/service/options.h"

namespace mspcfit::service {

// Exit codes of serve().
constexpr int kExitOk = 0;
constexpr int kExitStore = 1;   // the store cannot be opened
constexpr int kExitListen = 3;  // the address cannot be bound (in use, say)

// Opens the store, binds options.host:options.port, writes "listening on
// HOST:PORT" to stderr and serves until SIGTERM or SIGINT; then finishes the
// requests in progress and returns kExitOk. Logs one line per request on
// stderr: method, path, status and duration. Call it from the main thread
// before any other thread starts: it blocks both signals in every thread and
// takes them with sigwait.
int serve(const ServiceOptions& options);

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_SERVER_H
