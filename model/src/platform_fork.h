// Handlers around fork, where the platform has it (POSIX's pthread_atfork);
// elsewhere nothing is registered, as no process is ever forked. Private to
// the model library.
#ifndef MSPCFIT_MODEL_PLATFORM_FORK_H
#define MSPCFIT_MODEL_PLATFORM_FORK_H

namespace mspcfit::model::detail {

// Registers `prepare` (in the forking thread, before the fork), `parent` and
// `child` (after it, in each process). Returns false when the platform
// cannot register them.
bool register_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_PLATFORM_FORK_H
