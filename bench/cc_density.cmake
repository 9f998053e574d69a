# The closed-shell CCD and CCSD density builders beside one CCSD residual on the same records.
add_executable(bench_cc_density ${CMAKE_CURRENT_LIST_DIR}/bench_cc_density.cpp)
target_link_libraries(bench_cc_density PRIVATE molvane_correlation)
