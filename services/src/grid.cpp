// The grid of one point over one span: its instants, and its values as its
// reader gives them.
#include <cmath>
#include <string>

#include "grid_readers.h"
#include "mspcfit/service/store.h"

namespace mspcfit::service {

std::size_t grid_size(std::int64_t start_ms, std::int64_t end_ms, double period_ms) {
    if (end_ms < start_ms || !(period_ms > 0.0) || !std::isfinite(period_ms)) return 0;
    const double steps = static_cast<double>(end_ms - start_ms) / period_ms;
    // A span of whole periods must not lose its end to rounding of the quotient.
    const double whole = std::floor(steps + 1e-9);
    if (!(whole < static_cast<double>(kMaxGridSize))) return kMaxGridSize + 1;
    return static_cast<std::size_t>(whole) + 1;
}

std::string grid_size_text(std::size_t count) {
    if (count > kMaxGridSize) return "more than " + std::to_string(kMaxGridSize);
    return std::to_string(count);
}

Grid::Grid() = default;
Grid::Grid(std::unique_ptr<Reader> reader, std::int64_t start_ms, double period_ms,
           std::size_t count)
    : reader_(std::move(reader)), start_ms_(start_ms), period_ms_(period_ms), count_(count) {}
Grid::Grid(Grid&&) noexcept = default;
Grid& Grid::operator=(Grid&&) noexcept = default;
Grid::~Grid() = default;

std::int64_t Grid::time_at(std::size_t i) const {
    return start_ms_ + static_cast<std::int64_t>(std::llround(static_cast<double>(i) * period_ms_));
}

double Grid::value_at(std::size_t i) { return reader_->value_at(time_at(i)); }

void Grid::set_deadline(const Deadline& deadline) {
    if (reader_) reader_->set_deadline(deadline);
}

bool Grid::failed() const { return reader_ && reader_->status != SampleStatus::ok; }

SampleStatus Grid::failure(std::string* reason) const {
    if (!failed()) return SampleStatus::ok;
    *reason = reader_->reason;
    return reader_->status;
}

}  // namespace mspcfit::service
