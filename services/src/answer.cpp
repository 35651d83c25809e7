// Answer helpers shared by the routes.
#include "mspcfit/service/answer.h"

#include <algorithm>

#include "mspcfit/service/store.h"
#include "mspcfit/service/time_zone.h"

namespace mspcfit::service {

namespace {

// Most characters one row ["stamp",value], takes, its comma included.
constexpr std::size_t kMaxRowChars = kMaxTimeStampChars + kMaxValueChars + 6;

// The rows array, between `quote` characters when quote is not 0.
std::string write_rows(const std::vector<std::int64_t>& times_ms, const std::vector<double>& values,
                       char quote) {
    std::string out(times_ms.size() * kMaxRowChars + 4, '\0');
    char* p = out.data();
    if (quote) *p++ = quote;
    *p++ = '[';
    TimeStampWriter stamps;
    for (std::size_t i = 0; i < times_ms.size(); ++i) {
        if (i != 0) *p++ = ',';
        *p++ = '[';
        *p++ = '"';
        p = stamps.write(p, times_ms[i]);
        *p++ = '"';
        *p++ = ',';
        p = write_value(p, values[i]);
        *p++ = ']';
    }
    *p++ = ']';
    if (quote) *p++ = quote;
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

// The rows array of a grid, a piece at a time.
class RowsSource : public BodySource {
  public:
    RowsSource(Grid grid, char quote, const Deadline& deadline)
        : grid_(std::move(grid)), quote_(quote), budget_(deadline), deadline_(deadline) {}

    bool next_piece(std::string* piece, std::size_t piece_bytes) override {
        grid_.set_deadline(budget_.start());
        const bool done = write_piece(piece, piece_bytes);
        budget_.stop();
        return done || grid_.failed();
    }

    bool failed(int* status, std::string* reason) const override {
        std::string why;
        const SampleStatus read = grid_.failure(&why);
        if (read == SampleStatus::ok) return false;
        const bool late = read == SampleStatus::past_deadline;
        *status = late ? 503 : 500;
        *reason = late ? past_deadline_reason(deadline_) : why;
        return true;
    }

  private:
    bool write_piece(std::string* piece, std::size_t piece_bytes) {
        const std::size_t rows = std::max<std::size_t>(1, piece_bytes / kMaxRowChars);
        const std::size_t end = std::min(grid_.size(), next_ + rows);
        piece->resize((end - next_) * kMaxRowChars + 4);
        char* p = piece->data();
        if (next_ == 0) {
            if (quote_) *p++ = quote_;
            *p++ = '[';
        }
        for (; next_ < end; ++next_) {
            if (next_ != 0) *p++ = ',';
            *p++ = '[';
            *p++ = '"';
            p = stamps_.write(p, grid_.time_at(next_));
            *p++ = '"';
            *p++ = ',';
            p = write_value(p, grid_.value_at(next_));
            *p++ = ']';
        }
        const bool done = next_ == grid_.size();
        if (done) {
            *p++ = ']';
            if (quote_) *p++ = quote_;
        }
        piece->resize(static_cast<std::size_t>(p - piece->data()));
        return done;
    }

    Grid grid_;
    char quote_;
    WorkBudget budget_;
    Deadline deadline_;  // for its stop flag
    std::size_t next_ = 0;
    TimeStampWriter stamps_;
};

}  // namespace

std::string rows_json(const std::vector<std::int64_t>& times_ms,
                      const std::vector<double>& values) {
    return write_rows(times_ms, values, 0);
}

void send_rows(Response& res, const std::vector<std::int64_t>& times_ms,
               const std::vector<double>& values, const ServiceOptions& options) {
    res.status = 200;
    // The plant's service puts the array text between two double quotes as it
    // stands, without escaping; the module's client takes exactly that apart.
    res.set_content(write_rows(times_ms, values, options.wrapped ? '"' : 0),
                    "application/json; charset=utf-8");
}

int http_status(SampleStatus status) {
    switch (status) {
        case SampleStatus::ok:
            return 200;
        case SampleStatus::unknown_point:
            return 404;
        case SampleStatus::bad_span:
        case SampleStatus::too_many_samples:
            return 400;
        case SampleStatus::past_deadline:
        case SampleStatus::reopening:
            return 503;
        case SampleStatus::store_error:
            break;
    }
    return 500;
}

void send_error(Response& res, int status, const std::string& reason) {
    res.status = status;
    std::string line = reason;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    res.set_content(line + "\n", "text/plain; charset=utf-8");
}

void send_grid(Response& res, Grid grid, const ServiceOptions& options, const Deadline& deadline) {
    res.status = 200;
    res.content_type = "application/json; charset=utf-8";
    res.source = std::make_shared<RowsSource>(std::move(grid), options.wrapped ? '"' : 0, deadline);
}

bool require_param(const Request& req, Response& res, const char* name, std::string* value) {
    if (!req.has_param(name)) {
        send_error(res, 400, std::string("missing query parameter ") + name);
        return false;
    }
    *value = req.get_param_value(name);
    return true;
}

bool read_stamp(Response& res, const char* name, const std::string& text, std::int64_t* time_ms) {
    bool skipped = false;
    const auto parsed = read_served_stamp(text, &skipped);
    if (skipped) {
        send_error(res, 400,
                   std::string(name) + " '" + text + "' is no time of " + served_zone()->name() +
                       ": its clocks skip that hour (a daylight-saving change)");
        return false;
    }
    if (!parsed) {
        send_error(res, 400,
                   std::string(name) + " '" + text + "' is not a time stamp YYYY-MM-DD HH:MM:SS");
        return false;
    }
    *time_ms = *parsed;
    return true;
}

}  // namespace mspcfit::service
