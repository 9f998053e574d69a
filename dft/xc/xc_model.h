// The fitted model potentials (exchange code 16: VGGA form 0, VGGA#1 form 1, VT2 form 2): a
// local-exchange-shaped potential of one spin whose shape is a polynomial in bounded variables of
// the density, its gradient and the kinetic-energy density, with the coefficients c = p[0..31]
// of the functional record and the sizes n[0] = na, n[1] = nb, n[2] = nc, n[4] = form.
//
// Point record: (rho, d rho/dx, d rho/dy, d rho/dz, tau, q5, q6); tau = sum_k d_k phi^T D d_k phi;
// forms 0 and 1 read the first five, form 2 all seven. With L = -(4/3) Cx rho^(1/3),
// Cx = 0.9305257363491001, and r = rho^(1/3):
//   forms 0, 1   u1 = r/(r + c0),  u2 = x2/(c1 + x2) with x2 = |grad rho|^2/rho^(8/3),
//                u3 = 1 - |grad rho|^2/(4 rho tau) when nc > 1 and tau > 0, else 0;
//                S = sum_(k<nc, j<nb, i<na) c[o + i + na j + na nb k] u1^i u2^j u3^k
//                (o = 2 for form 0, 2 + nc for form 1; u^0 = 1);
//                v = L S, form 1 adds sum_(k<nc) c[2 + k] u3^k;
//   form 2       w1 = 1 - |grad rho|^2/(4 rho tau) when tau > 0, else 0;
//                w2 = 1 - q5^2/(rho q6) when q6 > 0, else 0;
//                v = L sum_(j<nb, i<na) c[i + na j] w1^i w2^j.
//
//   xc_model_potential           v at the point; 0 when rho < 1e-10; another form leaves v as
//                                it is.
//   xc_model_potential_gradient  adds w dv/dc_i to gradient[i] for every coefficient the form
//                                uses (c0 and c1 of forms 0, 1 through u1 and u2); nothing when
//                                rho < 1e-10 or for another form.
// The coefficient counts fit into the 32 parameters: the set-up refuses larger sizes.
//
// Checked in tests/dft/test_xc_model.cpp: the local-exchange case, the forms' special cases,
// the coefficient gradient against central differences in every coefficient, the floor.
#pragma once

namespace molvane {

void xc_model_potential(double& v, const double* point, const double* c, const int* n);

void xc_model_potential_gradient(const double* w, const double* point, double* gradient,
                                 const double* c, const int* n);

} // namespace molvane
