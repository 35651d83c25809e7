// The stretches of a span in which a point has no stored sample: what the
// history route bridges with a straight line (or holds past the last sample),
// found by seeking with the index rather than reading the samples.
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "mspcfit/service/store.h"
#include "store_pool.h"
#include "store_sqlite.h"

namespace mspcfit::service {
namespace {

// The instant of the first (ceiling) or last (floor) sample in [low, high]
// into *time_ms; false on a store error.
bool seek(sqlite3* db, sqlite3_stmt* stmt, const std::string& point, std::int64_t low,
          std::int64_t high, std::optional<std::int64_t>* time_ms, std::string* reason) {
    time_ms->reset();
    bind_point(stmt, point);
    sqlite3_bind_int64(stmt, 2, low);
    sqlite3_bind_int64(stmt, 3, high);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) *time_ms = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
    *reason = sqlite_reason(db, "reading the store failed");
    return false;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    return a > std::numeric_limits<std::int64_t>::max() - b
               ? std::numeric_limits<std::int64_t>::max()
               : a + b;
}

}  // namespace

SampleStatus Store::empty_stretches(const std::string& point, std::int64_t start_ms,
                                    std::int64_t end_ms, std::int64_t min_gap_ms,
                                    const Deadline& deadline,
                                    const std::function<void(const EmptyStretch&)>& found,
                                    std::string* reason) const {
    if (end_ms < start_ms || min_gap_ms < 0) {
        *reason = "the span ends before it starts";
        return SampleStatus::bad_span;
    }
    const SampleStatus known = find_point(point, reason);
    if (known != SampleStatus::ok) return known;
    auto lease = pool_->lease(reason);
    if (!lease.connection) return lease.failure;
    Connection& c = *lease.connection;
    // One read transaction: every look-up sees the same committed samples.
    if (sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *reason = sqlite_reason(c.db, "reading the store failed");
        return SampleStatus::store_error;
    }
    const auto record = [&found](std::int64_t from, bool from_sample, std::int64_t to,
                                 bool to_sample) {
        found(EmptyStretch{from, to, from_sample, to_sample});
    };
    // `at` is a stored sample (at_sample) or the start of the span. Each step
    // finds the next sample after it: farther than min_gap_ms away, the
    // stretch between is listed; nearer, the search goes on from the last
    // sample within min_gap_ms, so two steps advance by min_gap_ms at least.
    std::int64_t at = start_ms;
    bool at_sample = false;
    std::optional<std::int64_t> next;
    for (bool first = true;; first = false) {
        if (deadline.passed()) {
            *reason = "the search for empty stretches ran past the request's deadline";
            return SampleStatus::past_deadline;
        }
        const std::int64_t low = first ? start_ms : at + 1;
        if (low > end_ms) break;
        if (!seek(c.db, c.ceiling, point, low, end_ms, &next, reason))
            return SampleStatus::store_error;
        if (!next) {
            if (end_ms - at > min_gap_ms) record(at, at_sample, end_ms, false);
            break;
        }
        if (*next - at > min_gap_ms) {
            record(at, at_sample, *next, true);
            at = *next;
            at_sample = true;
            continue;
        }
        std::optional<std::int64_t> last;
        if (!seek(c.db, c.floor, point, *next, std::min(saturating_add(at, min_gap_ms), end_ms),
                  &last, reason))
            return SampleStatus::store_error;
        at = last.value_or(*next);
        at_sample = true;
    }
    return SampleStatus::ok;
}

}  // namespace mspcfit::service
