// The import command of our service: a CSV file of samples into a store.
#ifndef MSPCFIT_SERVICE_IMPORT_H
#define MSPCFIT_SERVICE_IMPORT_H

#include <cstddef>
#include <istream>
#include <string>

#include "mspcfit/service/time_zone.h"

namespace mspcfit::service {

// What one import read and did.
struct ImportCounts {
    long long rows = 0;      // records after the header (blank lines aside)
    long long samples = 0;   // cells that held a value: the samples written
    long long missing = 0;   // cells left empty or "NaN": no sample there
    long long replaced = 0;  // samples that took the place of one of the same point and
                             // instant (earlier in the file or stored before)
};

// Creates the schema in `path` when missing and writes the samples of a CSV
// file: header "time,<point>,<point>,...", one row per stored instant, time
// stamps as parse_time_stamp reads them, an empty cell or "NaN" for no
// sample. Samples already stored at the same point and instant (or written
// earlier by the same file) are replaced. Returns the number of samples
// written, or -1 with *reason naming the line and column; *counts (when
// given) says what was read, written and replaced. With `zone`, the stamps
// are its local wall-clock times, stored as UTC instants (LocalStampReader:
// a repeated hour keeps both passes in file order); a stamp in a skipped
// hour is refused naming its line.
long long import_csv(const std::string& store_path, const std::string& csv_path,
                     std::string* reason, ImportCounts* counts = nullptr,
                     const TimeZone* zone = nullptr);

// What an import from outside the host (the import route) may hold; 0 is no bound.
struct ImportBounds {
    std::size_t max_rows = 0;        // records after the header
    std::size_t max_name_bytes = 0;  // bytes of one point name
    // A stamp that names the instant of an earlier record is refused instead
    // of replacing its samples: which of the two was meant cannot be told.
    bool refuse_repeated_stamps = false;
};

// import_csv from a stream: `source` names it in every message ("FILE: line
// 3, column 2: ..."). The same header, cells, stamps and transaction, within
// `bounds`.
long long import_stream(const std::string& store_path, std::istream& in, const std::string& source,
                        std::string* reason, ImportCounts* counts = nullptr,
                        const TimeZone* zone = nullptr, const ImportBounds& bounds = {});

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_IMPORT_H
