# Derivatives of the fitted Coulomb term (gradients, second derivatives, derivative fit vectors
# and matrices; plain, component and four-component forms) against finite differences of the
# fit vectors and Coulomb matrices, on 1, 2 and 3 processes.
molvane_test(test_int3c_coulomb_deriv
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_int3c_coulomb_deriv.cpp
  LIBS molvane_integral_test_support molvane_one_electron molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_int3c_coulomb_deriv PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The potential of a density and its derivatives at points and nuclei.
molvane_test(test_int1e_potential
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_int1e_potential.cpp
  LIBS molvane_integral_test_support molvane_one_electron molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_int1e_potential PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The overlap-metric fit: three-centre overlaps, electron counts, matrices and gradient.
molvane_test(test_int3c_overlap
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_int3c_overlap.cpp
  LIBS molvane_integral_test_support molvane_one_electron molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_int3c_overlap PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The fitted-Coulomb gradient and derivative fit vectors against libint2's three-centre first
# derivatives (Debian libint2-dev with Eigen); not built where the library is missing.
if(TARGET molvane_libint)
  molvane_test(test_int3c_deriv_libint
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_int3c_deriv_libint.cpp
    LIBS molvane_integral_test_support molvane_one_electron molvane_control_test_support
         molvane_libint PROCS 1 3)
  target_compile_definitions(test_int3c_deriv_libint PRIVATE
    MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
endif()
