# The grid building blocks: lebedev_sphere(5810) per call; the exponentials (std::exp against
# grid_exp_block); basis functions at the points of
# caffeine's molecular grid (def2-SVP and its J-fitting basis), screened and unscreened; the
# fitted-density point kernels of both spins, one pass against two.
add_executable(bench_grid ${CMAKE_CURRENT_LIST_DIR}/bench_grid.cpp)
target_link_libraries(bench_grid PRIVATE molvane_grid molvane_xc_integration molvane_control)
target_compile_definitions(bench_grid PRIVATE MOLVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
