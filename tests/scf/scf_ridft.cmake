# The density-fitted hybrid Kohn-Sham SCF: its Coulomb and exchange kernels on the stored
# three-index records and its grid services, set up from an input as a run is.
molvane_test(test_scf_ri_kernels SOURCES test_scf_ri_kernels.cpp LIBS molvane_control PROCS 1 3)
molvane_test(test_scf_ridft SOURCES test_scf_ridft.cpp LIBS molvane_control PROCS 1 3)

# The exchange kernels against a dense DF-K from libint2's integrals (Debian libint2-dev with
# Eigen; the library is looked for in tests/integrals, and the test is not built without it).
if(TARGET molvane_libint)
  molvane_test(test_scf_ri_kernels_libint SOURCES test_scf_ri_kernels_libint.cpp
               LIBS molvane_control molvane_libint PROCS 1 3)
endif()

# The steps that prepare its gradient densities: the (m|po) transformations and the fit steps.
molvane_test(test_ri_gradient_prep SOURCES test_ri_gradient_prep.cpp LIBS molvane_control PROCS 1 3)
# The MP2 family's three-index operations (Lagrangian contractions, copy, block exchange).
molvane_test(test_ri_mp2_transforms SOURCES test_ri_mp2_transforms.cpp LIBS molvane_control
             PROCS 1 2 3)

# The density-fitted Hartree-Fock SCF: its loop control and the gradient flag.
molvane_test(test_scf_rihf SOURCES test_scf_rihf.cpp LIBS molvane_control PROCS 1 3)
# Its integral-direct operations: the (m|no) writer and contraction, the (m|no) gradient and the
# direct Coulomb kernels, against the stored records of the same plan.
molvane_test(test_scf_ri_direct SOURCES test_scf_ri_direct.cpp LIBS molvane_control PROCS 1 2 3)
# The magnetic first-order two-electron terms, stored and density-fitted.
molvane_test(test_scf_mag_response SOURCES test_scf_mag_response.cpp LIBS molvane_control
             PROCS 1 2 3)
