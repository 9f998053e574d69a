# The harmonic analysis of a carotene-sized Hessian (bench/data), with a
# LAPACK reference line.
add_executable(bench_vibrations ${CMAKE_CURRENT_LIST_DIR}/bench_vibrations.cpp)
target_link_libraries(bench_vibrations PRIVATE molvane_bench_support molvane_geometry openblas)
target_compile_definitions(bench_vibrations
                           PRIVATE MOLVANE_BENCH_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
