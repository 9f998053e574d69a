# The integration grid: Lebedev sets, point placement and walk, basis functions at points.
molvane_test(test_grid_lebedev SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_grid_lebedev.cpp
             LIBS molvane_grid PROCS 1)
molvane_test(test_grid_points SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_grid_points.cpp
             LIBS molvane_grid molvane_control_test_support PROCS 1 2 3)
molvane_test(test_grid_basis_values SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_grid_basis_values.cpp
             LIBS molvane_grid molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(
  test_grid_basis_values
  PRIVATE
    MOLVANE_HARMONICS_REFERENCE="${CMAKE_CURRENT_LIST_DIR}/data/solid_harmonics_polynomials.txt"
    MOLVANE_GRID_OVERLAP_REFERENCE="${CMAKE_CURRENT_LIST_DIR}/data/h2o_def2svp_overlap_oxygen.txt")
