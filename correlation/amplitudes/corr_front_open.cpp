#include "correlation/amplitudes/corr_front_open.h"

#include "chem/records.h"
#include "correlation/amplitudes/cc_open.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/transform/motrans.h"
#include "correlation/unbuilt.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <string>

namespace molvane {

bool corr_front_open_built(std::string_view k) {
  return k == "CID" || k == "CISD" || k == "CCD" || k == "CCSD";
}

void corr_open_records(record_stack& rec, const corr_open_counts& c, std::string_view k,
                       bool ladder) {
  const int N = c.N;
  const int no[2] = {c.Noa, c.Nob}, nv[2] = {c.Nva, c.Nvb};
  const bool level4 = !ladder, singles = k == "CISD" || k == "CCSD";
  const std::string L[2] = {"a", "b"};
  for (int s = 0; s < 2; ++s) rec.add("ci.Fno" + L[s], N, no[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.Fnv" + L[s], N, nv[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.Foo" + L[s], no[s], no[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.Fvo" + L[s], nv[s], no[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.Fvv" + L[s], nv[s], nv[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.eo" + L[s], 1, no[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.ev" + L[s], 1, nv[s], 1, 0);
  for (int s = 0; s < 2; ++s) {
    rec.add("ci.Rnnno" + L[s], N, -1, N, no[s]);
    if (level4) rec.add("ci.Rnnnv" + L[s], N, -1, N, nv[s]);
    rec.add("ci.Rnono" + L[s], N, -1, no[s], no[s]);
    rec.add("ci.Rnvno" + L[s], N, -1, nv[s], no[s]);
    if (level4) rec.add("ci.Rnvnv" + L[s], N, -1, nv[s], nv[s]);
  }
  // "ci.R" pqrs xy: p and r of spin x, q and s of spin y; the ba image only where it is read.
  const int pairs[4][2] = {{0, 0}, {1, 1}, {0, 1}, {1, 0}};
  const auto each = [&](bool with_ba, auto add) {
    for (const auto& p : pairs) {
      const int x = p[0], y = p[1];
      if (!with_ba && x == 1 && y == 0) continue;
      add(L[x] + L[y], no[x], nv[x], no[y], nv[y]);
    }
  };
  each(true, [&](const std::string& xy, int nox, int, int noy, int) {
    rec.add("ci.Rnooo" + xy, N, noy, nox, noy);
  });
  each(true, [&](const std::string& xy, int, int nvx, int noy, int) {
    rec.add("ci.Rnovo" + xy, N, nvx, noy, noy);
  });
  each(false, [&](const std::string& xy, int nox, int, int noy, int nvy) {
    rec.add("ci.Rnvoo" + xy, N, nvy, nox, noy);
  });
  each(true, [&](const std::string& xy, int, int nvx, int noy, int nvy) {
    rec.add("ci.Rnvvo" + xy, N, nvy, nvx, noy);
  });
  if (level4)
    each(false, [&](const std::string& xy, int, int nvx, int, int nvy) {
      rec.add("ci.Rnvvv" + xy, N, nvy, nvx, nvy);
    });
  each(false, [&](const std::string& xy, int nox, int, int noy, int) {
    rec.add("ci.Roooo" + xy, nox, noy, nox, noy);
  });
  each(true, [&](const std::string& xy, int nox, int nvx, int noy, int) {
    rec.add("ci.Rvooo" + xy, nvx, noy, nox, noy);
  });
  each(false, [&](const std::string& xy, int nox, int nvx, int noy, int nvy) {
    rec.add("ci.Rvvoo" + xy, nvx, nvy, nox, noy);
  });
  each(true, [&](const std::string& xy, int, int nvx, int noy, int) {
    rec.add("ci.Rvovo" + xy, nvx, nvx, noy, noy);
  });
  each(true, [&](const std::string& xy, int, int nvx, int noy, int nvy) {
    rec.add("ci.Rvvvo" + xy, nvx, nvy, nvx, noy);
  });
  if (level4)
    each(false, [&](const std::string& xy, int, int nvx, int, int nvy) {
      rec.add("ci.Rvvvv" + xy, nvx, nvy, nvx, nvy);
    });
  const auto doubles = [&](const std::string& stem) {
    each(k == "CID" ? false : stem == "ci.Tvvoo",
         [&](const std::string& xy, int nox, int nvx, int noy, int nvy) {
           rec.add(stem + xy, nvx, nvy, nox, noy);
         });
  };
  if (ladder) {
    for (const char* stem : {"ci.Tnnoo", "ci.Gnnoo", "ci.Znnoo"}) {
      if (k != "CID" && std::string(stem) == "ci.Znnoo") continue;
      each(false, [&](const std::string& xy, int nox, int, int noy, int) {
        rec.add(stem + xy, N, N, nox, noy);
      });
    }
  }
  if (singles) {
    rec.add("ci.Tvoa", c.Nva, c.Noa, 1, 0);
    rec.add("ci.Tvob", c.Nvb, c.Nob, 1, 0);
  }
  doubles("ci.Tvvoo");
  if (k == "CID") doubles("ci.Zvvoo");
}

void corr_front_open(std::string_view keyword) {
  if (!corr_front_open_built(keyword)) corr_front_open_method(keyword);
  corr_settings s = corr_read_settings();
  corr_classify(s);
  if (s.derivative != 0) corr_front_open_densities(keyword);
  const std::string k(keyword);
  const int N = s.nbasis, Nc = s.ncore;
  const corr_open_counts n{N, Nc, s.na - Nc, s.nb - Nc, N - s.na, N - s.nb};
  const bool ladder = k != "CISD" && s.ci_v4 == 0;

  record_stack rec;
  corr_open_records(rec, n, k, ladder);
  motrans_open_names t;
  if (ladder)
    t.Rnnnva = t.Rnnnvb = t.Rnvnva = t.Rnvnvb = t.Rnvvvaa = t.Rnvvvbb = t.Rnvvvab = t.Rvvvvaa =
        t.Rvvvvbb = t.Rvvvvab = {};
  motrans_open(t, N, Nc, n.Noa, n.Nob, n.Nva, n.Nvb, ladder ? 3 : 4);

  double escf = 0, E = 0;
  if (mp_master()) escf = dic_get(rec::escf);
  cc_open_names r;
  if (ladder) r.Rvvvvaa = r.Rvvvvbb = r.Rvvvvab = {};
  cc_open_counts c;
  c.N = N, c.Nc = Nc, c.Noa = n.Noa, c.Nob = n.Nob, c.Nva = n.Nva, c.Nvb = n.Nvb;
  c.ladder = ladder ? 1 : 0, c.n = s.ci_niter, c.tau = s.conv[1];
  if (k == "CID")
    cid_solve_u(r, c, escf, &E);
  else if (k == "CISD")
    cisd_solve_u(r, c, escf, &E);
  else if (k == "CCD")
    ccd_solve_u(r, c, escf, &E);
  else
    ccsd_solve_u(r, c, escf, &E);
  if (mp_master()) {
    dic_put(rec::energy, E);
    dic_put(rec::e_c, E - escf);
  }
}

} // namespace molvane
