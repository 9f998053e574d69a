# The local channel of the core potentials: matrix against a quadrature over spheres and
# closed forms, derivatives against finite differences, on 1, 2 and 3 processes.
molvane_test(test_ecp_local
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ecp_local.cpp
  LIBS molvane_integral_test_support molvane_one_electron molvane_grid molvane_control_test_support
       PROCS 1 2 3)
# Its quadrature over spheres runs in test code.
target_compile_options(test_ecp_local PRIVATE ${MOLVANE_TEST_REFERENCE_OPT_LEVEL})
target_compile_definitions(test_ecp_local PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The semi-local channels: sphere averages, projections and the matrix against quadratures.
molvane_test(test_ecp_semilocal
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ecp_semilocal.cpp
  LIBS molvane_integral_test_support molvane_one_electron molvane_grid molvane_control_test_support
       PROCS 1 2 3)
# Its Lebedev projections run in test code.
target_compile_options(test_ecp_semilocal PRIVATE ${MOLVANE_TEST_REFERENCE_OPT_LEVEL})
target_compile_definitions(test_ecp_semilocal PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The complete core-potential matrix of HI and CH3I in def2-SVP against psi4, and the fixed radial
# grid against iodine's one-centre closed form (def2 channels and diffuse projector terms).
molvane_test(test_ecp_psi4
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ecp_psi4.cpp
  LIBS molvane_integral_test_support molvane_one_electron molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_ecp_psi4 PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
