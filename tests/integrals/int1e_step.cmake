# Scalar-relativistic one-electron integrals: kernels against the plain kernels over the two
# contractions, the combined and separated driver forms, derivatives against finite
# differences, on 1, 2 and 3 processes.
molvane_test(test_int1e_rel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_int1e_rel.cpp
  LIBS molvane_integral_test_support molvane_one_electron molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_int1e_rel PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The one-electron step and the fit metric step: records against psi4, the field term, the
# relativistic and magnetic paths, Vq, the dual-basis overlaps, refused calls; the metric
# inverse with dropped directions; on 1, 2 and 3 processes.
molvane_test(test_int1e_step
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_int1e_step.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_fit_inverse.cpp
  LIBS molvane_integral_test_support molvane_two_electron molvane_integrals
       molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_int1e_step PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The second moments and the dual-basis overlaps against libint2, where it is installed.
if(TARGET molvane_libint)
  molvane_test(test_int1e_libint
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_int1e_libint.cpp
    LIBS molvane_integral_test_support molvane_one_electron molvane_control_test_support
         molvane_libint PROCS 1 3)
  target_compile_definitions(test_int1e_libint PRIVATE
    MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
endif()

# The single-shell NDDO kernels against libint2 and their own differences.
if(TARGET molvane_libint)
  molvane_test(test_int1e_nddo
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_int1e_nddo.cpp
    LIBS molvane_one_electron molvane_libint)
endif()

# Four-component one-electron integrals: spectra against the scalar-relativistic matrices,
# adjoint kernels, no small components, the guess-space metric, finite differences; on 1, 2 and
# 3 processes.
molvane_test(test_int1e_dirac
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_int1e_dirac.cpp
  LIBS molvane_integral_test_support molvane_one_electron molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_int1e_dirac PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
