# The quasi-Newton and Newton steps of the Kohn-Sham SCF; the runs on 2 and 3 processes compare
# the Hessian products with those of the one-process run.
molvane_cross_run_test(test_scf_dft_steps SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scf_dft_steps.cpp
                       LIBS molvane_xc_test_support)
