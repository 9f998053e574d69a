# Four closed-shell contraction kernels on distributed records (run by bench_cc_kernels.py beside
# numpy).
add_executable(bench_cc_kernels ${CMAKE_CURRENT_LIST_DIR}/bench_cc_kernels.cpp)
target_link_libraries(bench_cc_kernels PRIVATE molvane_correlation)
