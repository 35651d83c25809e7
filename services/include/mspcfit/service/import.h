// The import command of our service: a CSV file of samples into a store.
#ifndef MSPCFIT_SERVICE_IMPORT_H
#define MSPCFIT_SERVICE_IMPORT_H

#include <string>

namespace mspcfit::service {

// Creates the schema in `path` when missing and writes the samples of a CSV
// file: header "time,<point>,<point>,...", one row per stored instant, time
// stamps as parse_time_stamp reads them, an empty cell for no sample. Samples
// already stored at the same point and instant are replaced. Returns the
// number of samples written, or -1 with *reason naming the line and column.
long long import_csv(const std::string& store_path, const std::string& csv_path,
                     std::string* reason);

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_IMPORT_H
