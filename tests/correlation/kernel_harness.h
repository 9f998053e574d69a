// The test harness of the contraction kernels: one table row per (kernel, mode, factor form)
// combination that the kernel's callers pass. Each row names its operand records and its result
// record, fills them with random values (the same on every node), runs the kernel and compares
// the result with a plain loop of the kernel's formula (1e-12 relative); the operands must come
// back unchanged, and the results of the runs on 2 and 3 processes must equal those of one
// process (1e-12).
#pragma once

#include "tests/correlation/records_test_support.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace molvane::testing {

using kernel_values = std::vector<double>;

// Record shapes of the closed-shell kernels (o occupied, v virtual orbitals).
test_record doubles_record(const std::string& name, int o, int v); // vvoo: o rows of o blocks v x v
test_record vvvo_record(const std::string& name, int o, int v);    // o rows of v blocks v x v
test_record vooo_record(const std::string& name, int o, int v);    // o rows of o blocks o x v
test_record oooo_record(const std::string& name, int o);
test_record vvvv_record(const std::string& name, int v);
test_record master_record(const std::string& name, int fast, int slow); // vo, oo, vv

// An array read with the kernels' notation, slowest index first: X(row, block, slow, fast) of a
// four-index record, M(slow, fast) of a master-only matrix.
struct tensor_view {
  double* d;
  int blocks = 1, slow = 1, fast = 1;
  double& operator()(int r, int b, int s, int f) const {
    return d[((static_cast<std::int64_t>(r) * blocks + b) * slow + s) * fast + f];
  }
  double& operator()(int s, int f) const { return d[static_cast<std::int64_t>(s) * fast + f]; }
};
tensor_view view_of(kernel_values& x, const test_record& shape);

// How the kernel treats the stored result.
enum class result_entry {
  read,  // the stored random values enter (scaled or not) and the formula sees them
  unread // the record holds NaN before the call; the formula sees zeros in their place
};

struct kernel_case {
  std::string label; // kernel, mode and factors: the row's name in messages and cross-run keys
  std::vector<test_record> operands;
  test_record result;
  result_entry entry = result_entry::read;
  std::function<void()> call;
  // Receives the operands and the old result (zeros when unread) and turns the result into the
  // expected one.
  std::function<void(std::vector<kernel_values>& x, kernel_values& z)> formula;
  // The result record is also an operand (in-place kernels): the operand check is skipped.
  bool in_place = false;
};

// The label of a table row: "kernel o=.. v=.. rest"; a factor as text.
std::string kernel_label(const std::string& kernel, int o, int v, const std::string& rest);
std::string factor_text(double x);
// How an "alpha, beta" kernel treats its result: unread for beta = 0.
result_entry entry_for_beta(double beta);

// `call` with only `doubles` doubles left in the pool beside the store's buffers: too little for
// the whole operands that some kernels gather on every node, so that they take their row-by-row
// forms (the row buffers must fit in it).
std::function<void()> with_pool_left(std::function<void()> call, std::int64_t doubles);
// `call` with the host area refused (mp_host_area_off_for_tests), so that the kernels take the
// forms they take when the nodes span several hosts.
std::function<void()> across_hosts(std::function<void()> call);
// `call` with the store's views refused (dic_views_off_for_tests), so that the kernels copy the
// rows they would read in place, as they do from a store on scratch files.
std::function<void()> from_copies(std::function<void()> call);

// Runs every row on a fresh store; `table` names the cross-run results.
void run_kernel_table(const std::string& table, const std::vector<kernel_case>& cases);

// The operand values that run_kernel_table gives operand k of row `row` (and the result, k = -1).
kernel_values kernel_operand_values(const test_record& x, int row, int k);

} // namespace molvane::testing
