# Real solid harmonics at points.
molvane_test(test_solid_harmonics SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_solid_harmonics.cpp
             LIBS molvane_harmonics PROCS 1)
target_compile_definitions(
  test_solid_harmonics
  PRIVATE
    MOLVANE_HARMONICS_REFERENCE="${CMAKE_CURRENT_LIST_DIR}/data/solid_harmonics_polynomials.txt")
