# The Hartree-Fock SCF on four-index integrals and its building blocks (Fock and energy
# assembly, denominators, BFGS step, canonicalisation, DIIS weights), the loop control, and
# water and methyl HF/cc-pVDZ against the reference energies, stored and direct.
molvane_test(test_scf_hf SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scf_hf.cpp
             LIBS molvane_eri_store_test_support molvane_scf PROCS 1 3)

# Dirac-Coulomb Hartree-Fock: the two-electron matrix, the two-particle density and the dense
# unpacking of the stored spinor integrals.
molvane_test(test_dhf_fock SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dhf_fock.cpp
             LIBS molvane_eri_store_test_support molvane_scf PROCS 1 2 3)
molvane_test(test_dhf_mp2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dhf_mp2.cpp
             LIBS molvane_eri_store_test_support molvane_scf PROCS 1 2 3)
molvane_test(test_dhf_run SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dhf_run.cpp
             LIBS molvane_scf PROCS 1)

# Density-fitted Dirac-Coulomb Hartree-Fock: the fitted Coulomb and exchange operations on the
# three-index spinor records.
molvane_test(test_dhf_ri
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dhf_ri.cpp
  LIBS molvane_integral_test_support molvane_scf molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_dhf_ri PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_SOURCE_DIR}/tests/integrals/data")
