# The Hartree-Fock gradient without stored integrals against central differences of its energy
# at fixed densities (closed and open shells, a field, core potentials), on 1, 2 and 3
# processes.
molvane_test(test_hf_gradient SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_hf_gradient.cpp
             LIBS molvane_eri_store_test_support PROCS 1 2 3)

# The Hartree-Fock energy from the stored integrals and the direct gradient at psi4's converged
# RHF/cc-pVDZ densities of water and ethanol against psi4's energy and gradient, on 1, 2 and 3
# processes.
molvane_test(test_hf_psi4_densities SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_hf_psi4_densities.cpp
             LIBS molvane_eri_store_test_support PROCS 1 2 3)
target_compile_definitions(test_hf_psi4_densities PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
