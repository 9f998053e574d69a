# The Kohn-Sham set-up, Fock build and first-order Fock build; the runs on 2 and 3 processes
# compare their energies, matrices and vectors with those of the one-process run.
molvane_cross_run_test(test_scf_dft_fock SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scf_dft_fock.cpp
                       LIBS molvane_xc_test_support)

# The three-index integrals a Kohn-Sham run holds in memory.
molvane_test(test_scf_fit_store SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scf_fit_store.cpp
             LIBS molvane_scf molvane_integral_test_support PROCS 1 2 3)
