// Fork handlers: pthread_atfork on POSIX systems; Windows has no fork.
#include "platform_fork.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace mspcfit::model::detail {

#if defined(_WIN32)

bool register_fork_handlers(void (*)(), void (*)(), void (*)()) { return false; }

#else

bool register_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0;
}

#endif

}  // namespace mspcfit::model::detail
