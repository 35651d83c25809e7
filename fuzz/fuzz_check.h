// What a fuzz target does when an oracle disagrees: print what differs and
// abort, so that libFuzzer (or the replay run) records the input as a crash.
#ifndef MSPCFIT_FUZZ_FUZZ_CHECK_H
#define MSPCFIT_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                          \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, what, \
                         #condition);                                                        \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

#endif  // MSPCFIT_FUZZ_FUZZ_CHECK_H
