# Benchmarks of the integral kernels: programs that print figures.
#   bench_boys            Boys function evaluations per second by order range
#   bench_hermite_kernels Hermite cubes per second; the straight-line gather, dot and
#                         contraction kernels (single running sum against four partial sums,
#                         speed and agreement); kern_coulomb_hermite per record pair
add_executable(bench_boys ${CMAKE_CURRENT_LIST_DIR}/bench_boys.cpp)
target_link_libraries(bench_boys PRIVATE molvane_kernels)

add_executable(bench_hermite_kernels ${CMAKE_CURRENT_LIST_DIR}/bench_hermite_kernels.cpp)
target_link_libraries(bench_hermite_kernels PRIVATE molvane_kernels molvane_generated_multi)
