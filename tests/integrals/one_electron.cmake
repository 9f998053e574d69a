# One-electron integrals: matrices against psi4, derivatives against finite differences,
# kernels against a quadrature of the contracted functions, the distributed overlap-type
# gradient and the nuclear repulsion, on 1, 2 and 3 processes.
molvane_test(test_one_electron
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/one_electron_test_support.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_one_electron_psi4.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_one_electron_derivatives.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_one_electron_kernels.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_nuclear.cpp
  LIBS molvane_one_electron molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_one_electron PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
