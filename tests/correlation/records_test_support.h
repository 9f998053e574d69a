// Distributed records for the record tests: created from one global array (the same on every
// node, each node writing the rows it owns) and gathered back into one on every node.
// Global order: slot t, row r, then the row's w doubles (a master-only record: its K slots).
#pragma once

#include <string>
#include <vector>

namespace molvane::testing {

struct test_record {
  std::string name;
  int P = 1, Q = 1, B = 1, R = 0, K = 1;
  // Doubles of all slots of the whole record.
  long long global_size() const;
};

// Collective: allocates the record and writes `values` (global order).
void put_record(const test_record& x, const std::vector<double>& values);
// Collective: writes `values` (global order) over the existing record.
void write_record(const test_record& x, const std::vector<double>& values);
// Collective: the whole record in global order, on every node.
std::vector<double> gather_record(const test_record& x);

} // namespace molvane::testing
