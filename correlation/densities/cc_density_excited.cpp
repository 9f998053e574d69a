#include "correlation/densities/cc_density_excited.h"

#include "correlation/amplitudes/cc_steps.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/densities/cc_density_closed.h"
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "runtime/mp.h"

namespace molvane {

using namespace cc_steps;

namespace {

// <a1|b1> + <a2|b2> on every node.
double dot_all(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2,
               int No, int Nv) {
  double v = dot_vo(a1, b1, No, Nv) + dot_vvoo(a2, b2, No, Nv);
  mp_bcast(&v, 1, 0);
  return v;
}

} // namespace

void ccsdsd_source_r(const cc_closed_names& r, const ccsdsd_names& u, const cc_response_names& z,
                     int No, int Nv) {
  for (const std::string_view x : {u.Uvo, u.Vvo, z.Y1, r.Tvo, r.Fvo})
    density_check_record(x, density_shape_vo(No, Nv), 1, "source");
  for (const std::string_view x : {u.Uvvoo, u.Vvvoo, z.Y2, r.Tvvoo, r.Rvvoo})
    density_check_record(x, density_shape_vvoo(No, Nv), 1, "source");
  record_stack work;
  cc_closed_work_records(work, r, z.Bvvoo, false, No, Nv);
  cc_closed_names into = r;
  into.Gvo = z.Y1, into.Gvvoo = z.Y2;
  add_vo(z.Y1, z.Y1, 0.0, 0.0, No, Nv);
  add_vvoo(z.Y2, z.Y2, 0.0, 0.0, No, Nv);
  // d/dh J(T + hU)^+ V: the multiplier residual is linear in the multipliers, which carry the
  // weight of each point. Its terms of Z alone (the ladder among them) have no derivative; the
  // quadratic doubles terms are linear in tau: U2 takes the place of T2 once; the cubic singles
  // terms take the five-point difference and the rest, of degree one and two in T, the central
  // difference (the integrals R whole on every node meanwhile).
  const auto weigh_v = [&](double w) {
    add_vo(z.Zvo, u.Vvo, w, 0.0, No, Nv);
    add_vvoo(z.Zvvoo, u.Vvvoo, w, 0.0, No, Nv);
  };
  {
    const cc_doubles_copy R(r.Rvvoo, No, Nv);
    ccsdsd_along_u(
        r, u, No, Nv,
        [&](double w) {
          weigh_v(w);
          ccsd_response_residual_r(into, z, R, cc_doubles_copy::named(r.Rvovo), No, Nv, nullptr,
                                   nullptr, {false, false, false});
        },
        2);
    const cc_doubles_copy V2(u.Vvvoo, No, Nv);
    cc_quadratic_doubles_tau_r(into, V2, u.Uvvoo, R, No, Nv);
    cc_quadratic_doubles_tau_r(into, R, u.Uvvoo, V2, No, Nv);
    cc_term_Xbaji(z.Y2, No, Nv, 0);
  }
  ccsdsd_along_u(
      r, u, No, Nv,
      [&](double w) {
        weigh_v(w);
        ccsd_response_oooo_singles_r(into, z.Zvvoo, r.Rvvoo, No, Nv);
        ccsd_response_oooo_singles_r(into, r.Rvvoo, z.Zvvoo, No, Nv);
      },
      3);
  // The energy term: <V|U> (F, R2) - <U|(F, R2)> V.
  const double vu = dot_all(u.Vvo, u.Vvvoo, u.Uvo, u.Uvvoo, No, Nv),
               uf = dot_all(u.Uvo, u.Uvvoo, r.Fvo, r.Rvvoo, No, Nv);
  add_vo(z.Y1, r.Fvo, vu, 1.0, No, Nv);
  add_vvoo(z.Y2, r.Rvvoo, vu, 1.0, No, Nv);
  add_vo(z.Y1, u.Vvo, -uf, 1.0, No, Nv);
  add_vvoo(z.Y2, u.Vvvoo, -uf, 1.0, No, Nv);
}

void ccsdsd_density_r(const ccsdsd_density_names& d, const cc_closed_names& r,
                      const ccsdsd_names& u, int No, int Nv) {
  ccsd_density_along_r({d.Doo, d.Dvv, d.Dvo, d.Doooo, d.Dvooo, d.Dvvoo, d.Dvovo, d.Dvvvo, d.Dvvvv},
                       r.Tvo, r.Tvvoo, u.Uvo, u.Uvvoo, u.Vvo, u.Vvvoo, No, Nv);
}

} // namespace molvane
