// The trainer's own rules that the request checker (mspcmon.request_check,
// mspcmon.request_probe) applies, exposed by mspcmon._core so that the
// checker and the trainer share one home for each: the fit's constant-column
// rule, the history address's default port, clearmain's DCount choices.
#ifndef MSPCFIT_MONITOR_SHARED_RULES_H
#define MSPCFIT_MONITOR_SHARED_RULES_H

#include "mspcfit/cpython/pyutil.h"  // Python.h first

namespace mspcmon::rules {

// constant_columns(X, m, n) -> tuple of column positions, or None:
// the columns of the m x n row-major float64 matrix X that the fit refuses
// as constant, by the fit's own passes; None when the fit refuses X before it
// looks at the spread (fewer than two rows, a non-finite value).
PyObject* constant_columns(PyObject* module, PyObject* args);

// carries_port(authority) -> bool: the trainer's rule for config._VOR_IP.
PyObject* carries_port(PyObject* module, PyObject* args);

// with_service_port(authority) -> text: the authority as the trainer
// addresses the history service (its port unless it names its own).
PyObject* with_service_port(PyObject* module, PyObject* args);

// Adds DCOUNT_CHOICES ((interval_ms, dcount), ...) and DCOUNT_OTHERWISE to
// the module. False with the host's error set.
bool add_dcount_choices(PyObject* module);

}  // namespace mspcmon::rules

#endif  // MSPCFIT_MONITOR_SHARED_RULES_H
