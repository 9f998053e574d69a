// The records of the store that outlive the step that writes them: one key
// each, with its element type and count (0: known at run time). Every
// reader and writer names a record through its key, so a misspelt name or a
// wrong element type does not compile. Work records of a single driver and
// records named at run time are not listed here.
//
// Counts of two are {molecule, fragment 1} unless said otherwise.
#pragma once

#include "chem/ecp.h"
#include "chem/functional.h"
#include "coordinates/ic_record.h"
#include "runtime/dic.h"

#include <cstddef>
#include <cstdint>

namespace molvane::rec {

using i32 = std::int32_t;
// Records whose layout has its own save and load functions (`mol_save`,
// `basis_save`, `grid_write`).
using image = std::byte;

// ---- Calculation control -----------------------------------------------------
inline constexpr record_key<char, 64> task{"task"};     // upper case, NUL-padded
inline constexpr record_key<char, 64> theory{"theory"}; // upper case, NUL-padded
inline constexpr record_key<char, 128> print{"PRINT"};  // print words joined by '+'
inline constexpr record_key<char, 128> scfsave{"scfsave"};
inline constexpr record_key<char, 128> nosave{"nosave"};
inline constexpr record_key<i32, 2> state{"state"};      // chosen state, number of states
inline constexpr record_key<double, 0> weight{"weight"}; // one per state
inline constexpr record_key<i32> four{"four"};           // Hamiltonian code
inline constexpr record_key<i32> point{"point"};         // non-zero: point nuclei
inline constexpr record_key<i32> dual{"dual"};           // second orbital basis used
inline constexpr record_key<i32> fit{"fit"};             // fit letter ('V', 'S', ...) or 0
inline constexpr record_key<double, 3> field{"field"};   // applied electric field
inline constexpr record_key<i32> num_nd{"num_nd"};       // finite differences: 0 analytic
inline constexpr record_key<double> num_dx{"num_dx"};    // displacement (bohr)
inline constexpr record_key<i32, 2> num_kd{"num_kd"};    // steps of a split Hessian
inline constexpr record_key<i32> nwave{"nwave"};         // count of `wave`
inline constexpr record_key<double, 0> wave{"wave"};     // photon energies (hartree)
inline constexpr record_key<i32, 2> polariz{"polariz"};  // requested, available
inline constexpr record_key<i32> neval{"NEval"};         // evaluations so far
inline constexpr record_key<i32> magnetic{"magnetic"};   // magnetic properties requested

// ---- Molecule and basis sets -------------------------------------------------
inline constexpr record_key<image, 0> molecule{"Molecule"};
inline constexpr record_key<i32, 2> natom{"Natom"};
inline constexpr record_key<i32, 2> na{"Na"};
inline constexpr record_key<i32, 2> nb{"Nb"};
inline constexpr record_key<i32, 2> ncore{"Ncore"};
inline constexpr record_key<i32, 2> nactive{"Nactive"};
inline constexpr record_key<i32> path_nguess{"Path.Nguess"};       // input structures
inline constexpr record_key<double, 0> path_xguess{"Path.Xguess"}; // their positions
inline constexpr record_key<ecp_entry, 0> ecp{"ECP"};              // one entry per atom
inline constexpr record_key<i32, 2> necp{"Necp"};                  // core orbitals removed
inline constexpr record_key<image, 0> basis{"Basis"};
inline constexpr record_key<image, 0> basis1{"Basis1"};
inline constexpr record_key<image, 0> basis2{"Basis2"};
inline constexpr record_key<i32> nbasis{"Nbasis"};
inline constexpr record_key<i32> nbasis1{"Nbasis1"};
inline constexpr record_key<i32> nfit{"Nfit"};
inline constexpr record_key<i32, 0> n_basis{"n_basis"}; // first function of each atom, A + 1
inline constexpr record_key<i32, 0> n_basis1{"n_basis1"};
inline constexpr record_key<i32, 0> n_fit{"n_fit"};
inline constexpr record_key<i32, 0> atoms{"Atoms"}; // shells and electrons per element

// ---- SCF, integral and functional options ------------------------------------
inline constexpr record_key<functional_record> functional{"functional"};
inline constexpr record_key<char, 64> functional_name{"functional_name"}; // keyword, upper case
inline constexpr record_key<i32> restrict {"restrict"};
inline constexpr record_key<i32> closed{"closed"};
inline constexpr record_key<i32> direct{"direct"};
inline constexpr record_key<i32> v_typ{"v_typ"};
inline constexpr record_key<i32> v_alg{"v_alg"};
inline constexpr record_key<i32> fitxc{"fitxc"};
inline constexpr record_key<i32> d1small{"d1small"};
inline constexpr record_key<i32> d2loc{"d2loc"};
inline constexpr record_key<i32> d2svs{"d2svs"};
inline constexpr record_key<i32> n3fit{"N3fit"};
inline constexpr record_key<i32> form_d2exc{"form_d2Exc"};
inline constexpr record_key<i32> use_d2exc{"use_d2Exc"};
inline constexpr record_key<i32> scf_procedure{"scf_procedure"};
inline constexpr record_key<i32> scf_iter{"scf_iter"};
inline constexpr record_key<double, 2> convergence{"convergence"};
inline constexpr record_key<double, 2> scf_gmax{"scf_Gmax"}; // largest orbital gradient first
inline constexpr record_key<i32, 2> iterations{"iterations"};
inline constexpr record_key<double, 2> cutij{"cutij"};
inline constexpr record_key<double> ricut{"ricut"};
inline constexpr record_key<double> scf_xmax{"scf.xmax"};
inline constexpr record_key<i32, 2> scf_diag{"scf_diag"};
inline constexpr record_key<i32, 2> neval_f{"NevalF"};
inline constexpr record_key<i32> derivative{"Derivative"}; // order of the current evaluation
// Energy terms of the last SCF.
inline constexpr record_key<double> enn{"Enn"};
inline constexpr record_key<double> e_t{"ET"};
inline constexpr record_key<double> e_v{"Ev"};
inline constexpr record_key<double> e_j{"EJ"};
inline constexpr record_key<double> e_x{"Ex"};
inline constexpr record_key<double> e_c{"Ec"};
inline constexpr record_key<double> escf{"ESCF"};
inline constexpr record_key<double> q1{"Q1"};
// Counters of the derivative drivers.
inline constexpr record_key<i32> id1{"ID1"};
inline constexpr record_key<i32> nd1{"ND1"};
inline constexpr record_key<i32> ncpscf{"NCPSCF"};
inline constexpr record_key<i32> use_d1{"useD1"};
// Matrices of the SCF (packed, doubles; sizes set by the set-up).
inline constexpr record_key<double, 0> da{"Da"};
inline constexpr record_key<double, 0> db{"Db"};
inline constexpr record_key<double, 0> fa{"Fa"};
inline constexpr record_key<double, 0> fb{"Fb"};
inline constexpr record_key<double, 0> d{"D"};
inline constexpr record_key<double, 0> h0{"H0"};
inline constexpr record_key<double, 0> w{"W"};
inline constexpr record_key<double, 0> s{"S"};
// The one-electron step's kinetic matrix and moments about the origin (nine packed matrices:
// x, y, z, xx, yy, zz, xy, xz, yz), written once per geometry for the properties.
inline constexpr record_key<double, 0> t{"T"};
inline constexpr record_key<double, 0> sxyz{"Sxyz"};
// Fit-space vectors.
inline constexpr record_key<double, 0> fit_da{"da"};
inline constexpr record_key<double, 0> fit_db{"db"};
inline constexpr record_key<double, 0> fit_d{"d"};
inline constexpr record_key<double, 0> fit_v{"v"};
inline constexpr record_key<double, 0> fit_fa{"fa"};
inline constexpr record_key<double, 0> fit_fb{"fb"};
inline constexpr record_key<double, 0> fit_s{"s"};
inline constexpr record_key<double, 0> fit_p{"p"};
inline constexpr record_key<double, 0> fit_ua{"ua"};
inline constexpr record_key<double, 0> fit_ub{"ub"};
inline constexpr record_key<double, 0> inv_a{"invA"};

// ---- Spherical atoms --------------------------------------------------------------
// Fit coefficients of the atoms' spherical densities (Nfit, non-zero only at
// s-type fitting functions); `da` and `db` (rec::fit_da, rec::fit_db) start
// as half of it. The atomic orbitals live in the atom blocks of `Basis`.
inline constexpr record_key<double, 0> atomic_d{"atomic_d"};

// ---- Four-index integrals ------------------------------------------------------
// Shell-pair estimates: packed S x S doubles, no header (node 0).
inline constexpr record_key<double, 0> qnn{"QNN"};
// Each node's share of the stored two-electron integrals (layout in
// integrals/two_electron/eri_record.h), and of the magnetic ones.
inline constexpr record_key<image, 0> vnnnn{"VNNNN"};
inline constexpr record_key<image, 0> vhnnnn{"VhNNNN"};
// The four-component estimates and record of the Dirac-Coulomb path.
inline constexpr record_key<double, 0> qnn_4c{"Qnn"};
inline constexpr record_key<image, 0> vnnnn_4c{"Vnnnn"};

// ---- Grid ---------------------------------------------------------------------
inline constexpr record_key<i32> grid{"grid"};             // the method integrates on a grid
inline constexpr record_key<i32> grid_adapt{"grid_adapt"}; // adapt the grid anew
inline constexpr record_key<i32> grid_new{"grid_new"};
inline constexpr record_key<image, 0> grid_record{"Grid"};
inline constexpr record_key<i32, 0> grid_nrad{"grid.Nrad"}; // radial shells per element
inline constexpr record_key<i32, 2> ngrid{"Ngrid"};         // points: accurate, coarse grid
inline constexpr record_key<double, 2> grid_accuracy{"grid_accuracy"};
inline constexpr record_key<i32> grid_spare{"grid_spare"};
inline constexpr record_key<i32> grid_fine{"grid_fine"};   // the accurate grid is in use
inline constexpr record_key<double, 0> grid_w{"grid_W"};   // point weights, accurate grid
inline constexpr record_key<double, 0> grid_w1{"grid_W1"}; // point weights, coarse grid

// ---- CI and MCSCF options -------------------------------------------------------
inline constexpr record_key<i32> ci_niter{"ci_Niter"};
inline constexpr record_key<i32, 2> ci_ndiis{"ci_ndiis"};
inline constexpr record_key<i32> ci_v4{"ci_v4"};
inline constexpr record_key<double> ci_ecut{"ci_ecut"};
inline constexpr record_key<i32> mcscf_nc{"MCSCF.Nc"};
inline constexpr record_key<i32> mcscf_nd{"MCSCF.Nd"};
inline constexpr record_key<i32> mcscf_na{"MCSCF.Na"};
inline constexpr record_key<i32> mcscf_nb{"MCSCF.Nb"};
inline constexpr record_key<i32> mcscf_no{"MCSCF.No"};
inline constexpr record_key<i32> mcscf_nci{"MCSCF.NCI"};
inline constexpr record_key<double> mcscf_conv{"MCSCF.conv"};
inline constexpr record_key<i32> mcscf_niter{"MCSCF.Niter"};
inline constexpr record_key<i32> mcscf_diag{"MCSCF.diag"};

// ---- Initial guess --------------------------------------------------------------
inline constexpr record_key<i32, 0> guess_na{"guess_na"}; // orbital orders (0-based)
inline constexpr record_key<i32, 0> guess_nb{"guess_nb"};
inline constexpr record_key<i32> guess_nc{"guess_nc"}; // order of the given vectors
inline constexpr record_key<double, 0> guess_ca{"guess_Ca"};
inline constexpr record_key<double, 0> guess_cb{"guess_Cb"};
inline constexpr record_key<double, 0> guess_ea{"guess_ea"};
inline constexpr record_key<double, 0> guess_eb{"guess_eb"};
inline constexpr record_key<i32> guess_mix{"guess.mix"};
inline constexpr record_key<i32> guess_read{"guess.read"};
inline constexpr record_key<i32> guess_loc{"guess.loc"};
inline constexpr record_key<i32> guess_skip{"guess.skip"};
// The atoms' core orbitals (N x core_total), and the atomic-orbital matrix of
// the projected guess while it is built (N x N).
inline constexpr record_key<double, 0> c_core{"C_core"};
inline constexpr record_key<double, 0> cnf{"Cnf"};

// ---- Kohn-Sham orbital steps -----------------------------------------------------
// Fock matrix in the occupied and virtual orbital blocks of each spin (packed).
inline constexpr record_key<double, 0> foa{"Foa"};
inline constexpr record_key<double, 0> fva{"Fva"};
inline constexpr record_key<double, 0> fob{"Fob"};
inline constexpr record_key<double, 0> fvb{"Fvb"};
// Rotation vectors: gradient, step, preconditioner then update pairs.
inline constexpr record_key<double, 0> scf_g{"scf_G"};
inline constexpr record_key<double, 0> scf_x{"scf_X"};
inline constexpr record_key<double, 0> scf_h{"scf_H"};
inline constexpr record_key<double> scf_xg0{"scf_XG0"};
inline constexpr record_key<i32> scf_nh{"scf_NH"}; // stored update pairs

// ---- Newton step and first-order builds (sets one after another) --------------
// First-order occupied orbitals C_virt X (n x Na / n x Nb per set) and the
// first-order Fock matrix times the occupied orbitals.
inline constexpr record_key<double, 0> ca1{"Ca1"};
inline constexpr record_key<double, 0> cb1{"Cb1"};
inline constexpr record_key<double, 0> f1ca{"F1Ca"};
inline constexpr record_key<double, 0> f1cb{"F1Cb"};
// First-order fit coefficients and exchange-correlation response (Nfit per set).
inline constexpr record_key<double, 0> fit_da1{"da1"};
inline constexpr record_key<double, 0> fit_db1{"db1"};
inline constexpr record_key<double, 0> fit_fa1{"fa1"};
inline constexpr record_key<double, 0> fit_fb1{"fb1"};

// ---- Kohn-Sham first-order Fock build --------------------------------------------
// First-order Coulomb right-hand sides (Nfit per set); first-order densities
// given instead of Ca1/Cb1 and the first-order Fock matrices then written
// (packed, one per set); fit-space second derivatives of the
// exchange-correlation energy (packed Nfit; fab dense Nfit x Nfit).
inline constexpr record_key<double, 0> fit_v1{"v1"};
inline constexpr record_key<double, 0> da1{"Da1"};
inline constexpr record_key<double, 0> db1{"Db1"};
inline constexpr record_key<double, 0> fa1{"Fa1"};
inline constexpr record_key<double, 0> fb1{"Fb1"};
inline constexpr record_key<double, 0> fit_faa{"faa"};
inline constexpr record_key<double, 0> fit_fab{"fab"};
inline constexpr record_key<double, 0> fit_fbb{"fbb"};

// ---- Post-Hartree-Fock dispatcher ------------------------------------------------
// The core Hamiltonian of an evaluation (packed; T and Sxyz are the general records),
// S^1/2 then S^-1/2, H + J of the last Fock build.
namespace corr {
inline constexpr record_key<double, 0> h{"H"};
inline constexpr record_key<double, 0> s12{"S12"};
inline constexpr record_key<double, 0> fj{"FJ"};
// First function of each atom and of each shell (A + 1, S + 1 ints), fit shells.
inline constexpr record_key<i32, 0> nr_b{"nr_b"};
inline constexpr record_key<i32, 0> nn_b{"nn_b"};
inline constexpr record_key<i32, 0> mm_b{"mm_b"};
// Atom-pair tables of the three-index integrals (A, A^2 ints).
inline constexpr record_key<i32, 0> kpr{"Kpr"};
inline constexpr record_key<i32, 0> krr{"Krr"};
// State densities (NE packed each), the local orbital energies (Na^2, Nb^2), natural
// orbitals and occupation numbers, magnetic Fock matrices (3 packed).
inline constexpr record_key<double, 0> dan{"DaN"};
inline constexpr record_key<double, 0> dbn{"DbN"};
inline constexpr record_key<double, 0> loc_eaa{"loc_Eaa"};
inline constexpr record_key<double, 0> loc_ebb{"loc_Ebb"};
inline constexpr record_key<double, 0> co{"Co"};
inline constexpr record_key<double, 0> on{"on"};
inline constexpr record_key<double, 0> fh{"Fh"};
// The density-fitted references: the fit metric (V^-1, V^-1/2, V; packed Nfit each), the
// metric part of the gradient (packed Nfit), a density pair and fit vectors (2 packed, 2 Nfit),
// each node's stored three-index index and data records.
inline constexpr record_key<double, 0> vmm{"VMM"};
inline constexpr record_key<double, 0> pmm{"PMM"};
inline constexpr record_key<double, 0> dj{"DJ"};
inline constexpr record_key<double, 0> dj_fit{"dJ"};
inline constexpr record_key<image, 0> imnn{"IMNN"};
inline constexpr record_key<image, 0> vmnn{"VMNN"};
} // namespace corr

// ---- Results of an evaluation (given in the `energy` group or computed) --------
inline constexpr record_key<i32, 3> have_e{"haveE"}; // energy, gradient, Hessian given
inline constexpr record_key<double> energy{"Energy"};
inline constexpr record_key<double, 9> dipole{"Dipole"}; // the dipole, then 6 further moments
inline constexpr record_key<double, 0> polarizability{"Polariz"};    // 33 per wavelength
inline constexpr record_key<double, 0> gradient{"Gradient"};         // 3N
inline constexpr record_key<double, 0> dipole_x{"DipoleX"};          // 9N
inline constexpr record_key<double, 0> polarizability_x{"PolarizX"}; // 99N
inline constexpr record_key<double, 0> hessian{"Hessian"};           // packed 3N, then 3N + 6 spare

// ---- Optimiser (node 0 only; lengths in bohr, angles in radian) ------------------
// Options of the `optimize` group.
inline constexpr record_key<i32> opt_cartesian{"Opt.cartesian"}; // 1: Cartesian steps
inline constexpr record_key<i32> opt_exact{"Opt.exact"};         // exact Hessian every step
inline constexpr record_key<i32> opt_gterm{"Opt.gterm"}; // remove the curvature term at step 0
inline constexpr record_key<double, 2> opt_tolerance{"Opt.tolerance"}; // gradient, displacement
inline constexpr record_key<double, 3> opt_trust{"Opt.trust"};         // maximum, minimum, current
inline constexpr record_key<double, 2> opt_radius{"Opt.radius"};       // path step lengths
inline constexpr record_key<double, 3> opt_wr{"Opt.wr"}; // metric weights: stretch, bend, other
inline constexpr record_key<i32> opt_max_steps{"Opt.MaxSteps"};
inline constexpr record_key<i32> opt_saddle{"Opt.saddle"}; // follow one mode uphill
inline constexpr record_key<i32> opt_follow{"Opt.follow"}; // that mode, from 0 ascending
inline constexpr record_key<i32> opt_points{"Opt.points"}; // scan or path points
inline constexpr record_key<i32> opt_back{"Opt.back"};
inline constexpr record_key<i32> opt_massw{"Opt.massw"};
inline constexpr record_key<i32> opt_maximize{"Opt.maximize"};
inline constexpr record_key<i32, 2> opt_minimize{"Opt.minimize"};
inline constexpr record_key<i32> opt_cubfit{"Opt.cubfit"}; // cubic line fit (Cartesian steps)
inline constexpr record_key<i32> opt_noise{"Opt.noise"};   // a new grid starts a new history
inline constexpr record_key<i32> opt_print{"Opt.print"};
inline constexpr record_key<i32> opt_nfix{"Opt.Nfix"};          // constraints
inline constexpr record_key<ic_record, 0> opt_kfix{"Opt.Kfix"}; // constrained coordinates
inline constexpr record_key<double, 0> opt_rfix{"Opt.Rfix"};    // targets, then end values
inline constexpr record_key<i32> opt_nk{"Opt.NK"};              // given coordinates
inline constexpr record_key<ic_record, 0> opt_k{"Opt.K"};       // them, with the terminator
// State of the running optimisation.
inline constexpr record_key<i32> opt_step{"Opt.step"};       // -1: set up a new optimisation
inline constexpr record_key<i32> opt_exits{"Opt.exits"};     // 1: the optimisation has ended
inline constexpr record_key<i32> opt_newgrid{"Opt.newgrid"}; // next evaluation adapts the grid
inline constexpr record_key<i32> opt_loggmin{"Opt.loggmin"}; // lowest decade of the gradient
inline constexpr record_key<double> opt_de{"Opt.dE"};        // predicted change of the last step
inline constexpr record_key<double> opt_gprev{"Opt.gprev"};  // saddle search: last gradient
inline constexpr record_key<double, 0> opt_hx{"Opt.Hx"};     // packed Cartesian Hessian
inline constexpr record_key<double, 0> opt_vx{"Opt.Vx"};     // step-space basis, 3N per vector
inline constexpr record_key<double, 0> opt_tx{"Opt.Tx"};     // followed mode (3N)
inline constexpr record_key<double, 0> opt_gx{"Opt.Gx"};     // Cartesian step: last gradient
inline constexpr record_key<double, 0> opt_dx{"Opt.Dx"};     // Cartesian step: last step
inline constexpr record_key<i32> opt_fitted{"Opt.fitted"};   // the last step began at a fit
// Histories, one entry or row of 3N per step.
inline constexpr record_key<i32, 0> opt_kgrid{"Opt.kgrid"}; // grid segment of each step
inline constexpr record_key<double, 0> opt_e{"Opt.E"};
inline constexpr record_key<double, 0> opt_x{"Opt.X"};
inline constexpr record_key<double, 0> opt_g{"Opt.G"};

// ---- Reaction paths from one or two structures (node 0 only) --------------------
// Saddle search between two structures: the points so far in ascending s,
// then the next parameter (rows of 3N in rec::opt_x, rec::opt_g; energies
// in rec::opt_e), the highest point and the coordinate values at the ends.
inline constexpr record_key<double, 0> saddle_s{"Opt.s"};   // 2 steps + 1
inline constexpr record_key<double, 0> saddle_gs{"Opt.gs"}; // dE/ds of each point
inline constexpr record_key<double, 0> saddle_xc{"Opt.Xc"}; // the highest point
inline constexpr record_key<double, 0> saddle_gc{"Opt.Gc"}; // its gradient
inline constexpr record_key<double, 1> saddle_ec{"Opt.Ec"}; // its energy
inline constexpr record_key<double, 0> saddle_ra{"Opt.Ra"}; // values at the first structure
inline constexpr record_key<double, 0> saddle_rb{"Opt.Rb"}; // Ra + the wrapped difference
// Synchronous transit (structures, energies and gradients of the points in
// rec::path_x, rec::path_e, rec::path_g): target fraction of each point and
// the coordinate values of the two ends.
inline constexpr record_key<double, 0> transit_s{"Path.S"};
inline constexpr record_key<double, 0> transit_r0{"Path.R0"};
inline constexpr record_key<double, 0> transit_r1{"Path.R1"};
// ---- Chain-of-structures paths (node 0 only) ------------------------------------
// P structures of 3N coordinates each, structure i at row i; packed
// 3N x 3N matrices per structure (d = 3N(3N + 1)/2 doubles each).
inline constexpr record_key<double, 0> path_e{"Path.E"};    // energy of each structure
inline constexpr record_key<double, 0> path_wx{"Path.wx"};  // metric weight per coordinate
inline constexpr record_key<double, 0> path_x{"Path.X"};    // the structures
inline constexpr record_key<double, 0> path_g{"Path.G"};    // their Cartesian gradients
inline constexpr record_key<double, 0> path_h{"Path.H"};    // packed Cartesian Hessians
inline constexpr record_key<double, 0> path_xo{"Path.Xo"};  // structures of the last cycle
inline constexpr record_key<double, 0> path_go{"Path.Go"};  // gradients of the last cycle
inline constexpr record_key<double, 0> path_w{"Path.W"};    // packed inverses of B^T w B
inline constexpr record_key<double, 0> path_v{"Path.V"};    // 3N scaled vectors of 3N each
inline constexpr record_key<ic_record, 0> path_k{"Path.K"}; // 64 x 3N + 1 records each
inline constexpr record_key<i32, 0> path_nk{"Path.NK"};     // coordinates of each structure
// The SCF orbitals (Nbasis^2 coefficients, Nbasis energies per spin), kept
// per structure of a chain under the suffix ":%03d".
inline constexpr record_key<double, 0> orbitals_ca{"Ca"};
inline constexpr record_key<double, 0> orbitals_ea{"ea"};
inline constexpr record_key<double, 0> orbitals_cb{"Cb"};
inline constexpr record_key<double, 0> orbitals_eb{"eb"};

// ---- Second derivatives and vibrations (node 0 only) -------------------------
// Work records of a finite-difference Hessian (n = 3N), freed in reverse
// order when the Hessian is assembled: the gradient at the reference, one
// row of n per coordinate at its forward and at its backward step; the
// property vectors (the dipole, then the 33 response values of `Polariz`)
// at the same structures, 36 values each.
inline constexpr record_key<double, 0> num_gradient0{"num_G0"};
inline constexpr record_key<double, 0> num_gradient_forward{"num_G1"};
inline constexpr record_key<double, 0> num_gradient_backward{"num_G2"};
inline constexpr record_key<double, 0> num_property0{"num_g0"};
inline constexpr record_key<double, 0> num_property_forward{"num_g1"};
inline constexpr record_key<double, 0> num_property_backward{"num_g2"};
// The Cartesian displacement of each normal mode of the anharmonic scan,
// n per mode.
inline constexpr record_key<double, 0> zmode{"ZMode"};

// ---- Property tasks ---------------------------------------------------------------
// The packed density matrices of the groups `matrix` (_0) and `matrix1` (_1)
// compared by the COMPARE task.
inline constexpr record_key<double, 0> compare_da0{"Da_0"};
inline constexpr record_key<double, 0> compare_db0{"Db_0"};
inline constexpr record_key<double, 0> compare_da1{"Da_1"};
inline constexpr record_key<double, 0> compare_db1{"Db_1"};
// The radial grids of the NUMERIC task (properties/prop_numeric.h).
inline constexpr record_key<image, 0> radial{"Radial"};

} // namespace molvane::rec
