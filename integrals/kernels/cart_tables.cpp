/*
 * Builds at compile time the tables that lead from a packed component position to its exponents
 * and cube key, and from exponents back to the position. tables_make fills the one constant
 * object, and both accessors give views into it, so the pointers they return stay valid for the
 * whole run.
 */
#include "integrals/kernels/cart_tables.h"

namespace molvane {
namespace {

// `self` is the object being initialised: the per-order pointers point into its own arrays.
constexpr cart_component_tables tables_make(const cart_component_tables* self) {
  cart_component_tables t;
  const packed_components p = packed_components_make();
  for (int k = 0; k < t.components; ++k) {
    t.x[k] = p.x[k], t.y[k] = p.y[k], t.z[k] = p.z[k];
    t.key[k] = cube_key(p.x[k], p.y[k], p.z[k]);
    t.inverse[cart_inverse_index(p.x[k], p.y[k], p.z[k])] = k;
  }
  for (int L = 0; L <= packed_max_order + 1; ++L) {
    // The loop runs one order past the last, which makes the extra entry an end pointer: at L =
    // 23, first is 2300, the array length.
    const int first = packed_count(L - 1);
    t.x_of_order[L] = self->x.data() + first;
    t.y_of_order[L] = self->y.data() + first;
    t.z_of_order[L] = self->z.data() + first;
  }
  return t;
}

// Compile-time constants: nothing is computed when the program runs.
constinit const cart_component_tables tables = tables_make(&tables);

} // namespace

const cart_component_tables& cart_tables() {
  return tables;
}

void cart_tables_get(const std::int32_t* const** x, const std::int32_t* const** y,
                     const std::int32_t* const** z, const std::int32_t** inverse,
                     const std::int32_t** keys) {
  const cart_component_tables& t = cart_tables();
  if (x) {
    *x = t.x_of_order.data();
    *y = t.y_of_order.data();
    *z = t.z_of_order.data();
  }
  if (inverse) *inverse = t.inverse.data();
  if (keys) *keys = t.key.data();
}

} // namespace molvane
