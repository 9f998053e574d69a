# The Hartree-Fock gradient without stored integrals against central differences of its energy
# at fixed densities (closed and open shells, a field, core potentials), on 1, 2 and 3
# processes.
molvane_test(test_hf_gradient SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_hf_gradient.cpp
             LIBS molvane_eri_store_test_support PROCS 1 2 3)
