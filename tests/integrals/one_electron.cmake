# One-electron integrals: matrices against psi4, derivatives against finite differences,
# kernels against a quadrature of the contracted functions, the distributed overlap-type
# gradient and the nuclear repulsion, on 1, 2 and 3 processes.
molvane_test(test_one_electron
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_one_electron_psi4.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_one_electron_derivatives.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_one_electron_kernels.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_nuclear.cpp
  LIBS molvane_integral_test_support molvane_one_electron molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_one_electron PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The drivers over atom-pair lists: nuclear attraction (psi4, point charges, component forms,
# derivatives against finite differences), the fitted Coulomb term (fit vectors and Coulomb
# matrices against serial sums and each other, fit vectors the same bits as on one process), on
# 1, 2 and 3 processes.
molvane_cross_run_test(test_pair_drivers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nuclear_attraction.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_nuclear_attraction_derivatives.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_int3c_coulomb.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_pair_drivers_4c.cpp
  LIBS molvane_integral_test_support molvane_one_electron molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_pair_drivers PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The same drivers against libint2 for whole molecules (Debian libint2-dev with Eigen); not
# built where the library is missing (see CMakeLists.txt).
if(TARGET molvane_libint)
  molvane_test(test_pair_drivers_libint
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pair_drivers_libint.cpp
    LIBS molvane_integral_test_support molvane_one_electron molvane_control_test_support
         molvane_libint PROCS 1 3)
  target_compile_definitions(test_pair_drivers_libint PRIVATE
    MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
endif()

# Three-function overlaps on two centres and the atomic fit diagnostic (serial).
molvane_test(test_int1e_fit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_int1e_fit_test.cpp
  LIBS molvane_integral_test_support molvane_one_electron)
