# The excitation-level kernels of truncated CI(n) (run by bench_cin_kernels.py beside psi4
# detci).
add_executable(bench_cin_kernels ${CMAKE_CURRENT_LIST_DIR}/bench_cin_kernels.cpp)
target_link_libraries(bench_cin_kernels PRIVATE molvane_correlation molvane_bench_support)
