# The UCI(n) kernels (run by bench_cin_u_kernels.py beside psi4 detci).
add_executable(bench_cin_u_kernels ${CMAKE_CURRENT_LIST_DIR}/bench_cin_u_kernels.cpp)
target_link_libraries(bench_cin_u_kernels PRIVATE molvane_correlation molvane_bench_support)
