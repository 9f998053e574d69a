/*
 * Checks kernels row by row against plain loops. run_kernel_table stores random operands and a
 * prepared result record, runs the row's call, applies its formula to copies in memory and
 * compares the two, then checks the result across process counts. The wrappers around a call push
 * a kernel into its other forms by changing the environment only while it runs.
 */
#include "tests/correlation/kernel_harness.h"

#include "runtime/dic_view.h"
#include "runtime/mem.h"
#include "runtime/mp_host.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace molvane::testing {

test_record doubles_record(const std::string& name, int o, int v) {
  return {name, v, v, o, o, 1};
}
test_record vvvo_record(const std::string& name, int o, int v) {
  return {name, v, v, v, o, 1};
}
test_record vooo_record(const std::string& name, int o, int v) {
  return {name, v, o, o, o, 1};
}
test_record oooo_record(const std::string& name, int o) {
  return {name, o, o, o, o, 1};
}
test_record vvvv_record(const std::string& name, int v) {
  return {name, v, v, v, v, 1};
}
test_record master_record(const std::string& name, int fast, int slow) {
  return {name, fast, slow, 1, 0, 1};
}

// R == 0 marks a master-only matrix, whose view needs just the fast extent P for M(slow, fast).
tensor_view view_of(kernel_values& x, const test_record& shape) {
  if (shape.R == 0) return {x.data(), 1, 1, shape.P};
  return {x.data(), shape.B, shape.Q, shape.P};
}

std::string kernel_label(const std::string& kernel, int o, int v, const std::string& rest) {
  return kernel + " o=" + std::to_string(o) + " v=" + std::to_string(v) + " " + rest;
}

std::string factor_text(double x) {
  return std::to_string(x);
}

result_entry entry_for_beta(double beta) {
  return beta == 0 ? result_entry::unread : result_entry::read;
}

// Row and k set the seed, so the records of a row differ: row 2 gives 2022 for the result (k = -1)
// and 2039 for operand 0.
kernel_values kernel_operand_values(const test_record& x, int row, int k) {
  return random_values(static_cast<std::size_t>(x.global_size()),
                       static_cast<unsigned>(1000 * row + 17 * (k + 2) + 5));
}

std::function<void()> with_pool_left(std::function<void()> call, std::int64_t doubles) {
  return [=] {
    // The pool is measured in bytes when the row runs, not when the table is built; hold keeps its
    // share until the call has returned.
    const mem_array<double> hold(mem_available() / 8 - doubles);
    call();
  };
}

std::function<void()> across_hosts(std::function<void()> call) {
  return [=] {
    mp_host_area_off_for_tests(true);
    call();
    mp_host_area_off_for_tests(false);
  };
}

std::function<void()> from_copies(std::function<void()> call) {
  return [=] {
    dic_views_off_for_tests(true);
    call();
    dic_views_off_for_tests(false);
  };
}

void run_kernel_table(const std::string& table, const std::vector<kernel_case>& cases) {
  cross_run run(table);
  int row = 0;
  for (const kernel_case& c : cases) {
    SCOPED_TRACE(c.label);
    reset_store();
    std::vector<kernel_values> x;
    for (std::size_t k = 0; k < c.operands.size(); ++k) {
      x.push_back(kernel_operand_values(c.operands[k], row, static_cast<int>(k)));
      put_record(c.operands[k], x.back());
    }
    kernel_values z = kernel_operand_values(c.result, row, -1);
    if (c.in_place) {
      // The result is operand 0 of an in-place kernel.
      z = x.front();
    } else if (c.entry == result_entry::unread) {
      // A kernel that lets the old result into its sums carries NaN into the output, which the
      // comparison below rejects.
      put_record(c.result, kernel_values(z.size(), std::numeric_limits<double>::quiet_NaN()));
      std::fill(z.begin(), z.end(), 0.0);
    } else {
      put_record(c.result, z);
    }
    // The formula may change the operands it is given, so it works on copies and x keeps the
    // stored values for the check afterwards.
    std::vector<kernel_values> x_copy = x;
    c.call();
    c.formula(x_copy, z);
    const kernel_values got = gather_record(c.result);
    ASSERT_EQ(got.size(), z.size());
    // The tolerance does not fall below 1e-12 absolute: a largest expected value of 50 gives
    // 5e-11, one of 0.01 still 1e-12.
    double scale = 1;
    for (const double w : z) scale = std::max(scale, std::fabs(w));
    for (std::size_t k = 0; k < z.size(); ++k)
      ASSERT_NEAR(got[k], z[k], 1e-12 * scale) << c.label << ": element " << k;
    if (!c.in_place) {
      for (std::size_t k = 0; k < c.operands.size(); ++k) {
        // This record holds the kernel's output by now, not the operand.
        if (c.operands[k].name == c.result.name) continue;
        EXPECT_EQ(gather_record(c.operands[k]), x[k]) << c.label << ": operand " << k;
      }
    }
    // Cross-run keys are single words.
    std::string key = std::to_string(row) + "_" + c.label;
    std::replace(key.begin(), key.end(), ' ', '_');
    run.check(key, got, 1e-12);
    ++row;
  }
}

} // namespace molvane::testing
