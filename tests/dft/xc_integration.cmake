# Partition weights, exchange-correlation integration for the SCF and the adaptive grid. The
# collective tests compare their results on 2 and 3 processes with those of the one-process run.
add_library(molvane_xc_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/xc_test_support.cpp)
target_link_libraries(molvane_xc_test_support
                      PUBLIC molvane_xc_integration molvane_scf molvane_control
                             molvane_control_test_support GTest::gtest)
target_compile_definitions(molvane_xc_test_support
                           PRIVATE MOLVANE_XC_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

molvane_test(test_xc_kernels SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_xc_kernels.cpp
             LIBS molvane_xc_test_support PROCS 1)
foreach(name test_xc_integration test_grid_construct)
  molvane_cross_run_test(${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
                         LIBS molvane_xc_test_support molvane_one_electron)
endforeach()

# The fitted model potentials on the grid and the grid scan of the correlated methods.
molvane_cross_run_test(test_xc_model_grid SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_xc_model_grid.cpp
                       LIBS molvane_xc_test_support molvane_one_electron)
# The point services of the density plot.
molvane_test(test_density_plot SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_density_plot.cpp
             LIBS molvane_xc_integration PROCS 1)
