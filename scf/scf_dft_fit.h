// Density fitting of the Kohn-Sham SCF, shared by the Fock build and its
// first-order form: k densities (or first-order densities) become fit
// coefficients, and k raw potential vectors become the vectors whose
// three-index contraction gives the Kohn-Sham matrix.
//
// Metric A (record `invA`, packed LDL^T factor): the Coulomb metric
// V(P,Q) = (P|Q), or for fit 'S' the overlap of the fit functions. With the
// fit charges s and p = A^-1 s, sigma = s.p:
//   'S'    c = A^-1 b_S + ((q - s.A^-1 b_S)/sigma) p   (b_S the three-centre
//          overlap right-hand side, q = tr(D S) the electron count), so that
//          s.c = q exactly; potentials f = A^-1 (f_raw + e),
//          u = s.f / sigma, f := f - u p.
//   other  c = A^-1 g  (g_m = sum (mu nu|m) D_mu,nu); potentials
//          f = A^-1 f_raw + e.
// Vectors of nf doubles lie one after another (vector i at i nf).
//
// Tests: tests/scf/test_scf_dft_fock.cpp (charge constraint, the Fock
// build's energy terms, the first-order build against central differences).
#pragma once

#include "chem/basis.h"
#include "scf/scf_fit_store.h"

#include <vector>

namespace molvane {

// The set-up's fit records on node 0 (other nodes hold the sizes and modes
// only). `mode` is the `fit` code; every code other than 'S' fits in the
// Coulomb metric.
struct scf_fit_metric {
  int nf = 0, mode = 0, n3fit = 0;
  // 1: the orbital products carry the second (small-component) coefficient set of the
  // scalar-relativistic model (the one-component three-index services); 0: plain products.
  int components = 0;
  double sigma = 0.0;               // s.p
  std::vector<double> factor, s, p; // node 0
  // The three-index integrals held for the run (every node), or none: the Coulomb-type
  // contractions of plain products (components 0) go through it when it is held.
  const scf_fit_store* store = nullptr;
  // Where the contraction of the held integrals hands its matrix elements to node 0 (the host
  // area's region of a caller that orders it, scf_fit_store::collect), or null: the host area
  // taken anew.
  double* collect_region = nullptr;
  bool overlap() const { return mode == 'S'; }
  bool stored() const { return store != nullptr && store->held() && components == 0; }
};

// Stops with a message when the overlap-metric fit ('S') lacks the three-index overlap terms
// (n3fit 0).
void scf_fit_require_n3fit(int mode, int n3fit);

// Node 0 reads `invA`, `s`, `p` (n3fit: the `N3fit` flag, needed by 'S').
scf_fit_metric scf_fit_metric_load(int nf, int mode, int n3fit);

// Node 0: A := its LDL^T factor (packed_factor), A the metric of
// `fit_basis`. A pivot that is not above 1e-12 of its diagonal element (or
// not positive) stops the run with a message naming the fitting basis as
// near-dependent in this metric, with the function and its atom.
void scf_fit_factor(double* A, const basis_record& fit_basis, const char* metric);

// Collective: fit coefficients c (count vectors) of `count` packed densities
// D, node 0's arrays. g receives the Coulomb right-hand sides in the
// Coulomb-metric modes, and in 'S' only when `coulomb_rhs` (else g is not
// touched); q the electron counts in 'S'. 'S' without N3fit stops. `shared`: the same densities
// where every node reads them (the host area after its fence), which the contraction of the held
// integrals in the Coulomb-metric modes then takes its elements from without messages.
void scf_fit_densities(const scf_fit_metric& fit, const basis_record& basis,
                       const basis_record& fit_basis, const double* D, int count, double threshold,
                       bool coulomb_rhs, double* c, double* g, double* q,
                       const double* shared = nullptr);

// Collective: J_i += sum_k c_i,k (mu nu | k) for `count` coefficient vectors, with the
// products of `fit.components` (node 0's arrays).
void scf_fit_coulomb_matrix(const scf_fit_metric& fit, const basis_record& basis,
                            const basis_record& fit_basis, double* J, const double* c, int count,
                            double threshold);

// Collective: J_i += sum_k c_i,k (mu nu | k) of the plain products, whatever `fit.components`.
void scf_fit_coulomb_matrix_plain(const scf_fit_metric& fit, const basis_record& basis,
                                  const basis_record& fit_basis, double* J, const double* c,
                                  int count, double threshold);

// Collective: g_i := g_i - V c_i for `count` vectors (node 0's arrays).
void scf_fit_coulomb_residual(const basis_record& fit_basis, const double* c, double* g, int count);

// Node 0: potential vectors of `count` raw vectors f (as above); vector i
// adds e[(i mod ne) nf]; u (count doubles) receives the multipliers of 'S'
// (0 in the other modes).
void scf_fit_potentials(const scf_fit_metric& fit, double* f, const double* e, int ne, double* u,
                        int count);

} // namespace molvane
