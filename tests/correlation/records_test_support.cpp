/*
 * Moves test records between one global array and distributed storage. Writing and gathering both
 * take their layout from dist_record_shape and index the global array alike, so a gathered record
 * compares element by element with the array written. A record must be allocated through
 * put_record before write_record or gather_record is used on it.
 */
#include "tests/correlation/records_test_support.h"

#include "correlation/records/dist_record.h"
#include "runtime/mp.h"

namespace molvane::testing {

long long test_record::global_size() const {
  const dist_shape shape = dist_record_shape(P, Q, B, R, K, 1, 0);
  return shape.master_only() ? shape.block * K : shape.row * R * K;
}

void put_record(const test_record& x, const std::vector<double>& values) {
  alloc_dist_record(x.name, x.P, x.Q, x.B, x.R, x.K);
  write_record(x, values);
}

void write_record(const test_record& x, const std::vector<double>& values) {
  const dist_shape shape = dist_record_shape(x.P, x.Q, x.B, x.R, x.K);
  if (shape.master_only()) {
    if (mp_master()) dist_write(x.name, 0, values.data(), shape.block * x.K);
    return;
  }
  for (long long l = 0; l < shape.local_rows; ++l)
    for (int t = 0; t < x.K; ++t) {
      const long long r = shape.global_row(l);
      // Slots run slowest in the global array: with R = 3 and rows of 4 doubles, slot 1, row 2
      // starts at (1 * 3 + 2) * 4 = 20.
      dist_write(x.name, shape.local_offset(l, t), values.data() + (t * x.R + r) * shape.row,
                 shape.row);
    }
}

std::vector<double> gather_record(const test_record& x) {
  std::vector<double> values(x.global_size());
  const dist_shape shape = dist_record_shape(x.P, x.Q, x.B, x.R, x.K);
  if (shape.master_only()) {
    if (mp_master()) dist_read(x.name, 0, values.data(), shape.block * x.K);
    mp_bcast(values.data(), static_cast<long long>(values.size()), 0);
    return values;
  }
  for (int t = 0; t < x.K; ++t)
    for (int r = 0; r < x.R; ++r) {
      double* row = values.data() + (static_cast<long long>(t) * x.R + r) * shape.row;
      if (shape.owner(r) == shape.node) dist_read(x.name, shape.row_offset(r, t), row, shape.row);
      // Every node must reach this broadcast for each row in the same order, so it stays outside
      // the owner test.
      mp_bcast(row, shape.row, shape.owner(r));
    }
  return values;
}

} // namespace molvane::testing
