# Internal coordinates: one optimisation step's algebra on carotene and
# cholesterol (structures in bench/data), with LAPACK/BLAS reference lines.
add_executable(bench_coordinates ${CMAKE_CURRENT_LIST_DIR}/bench_coordinates.cpp)
target_link_libraries(bench_coordinates PRIVATE molvane_bench_support molvane_coordinates molvane_linalg molvane_runtime
                                                openblas)
target_compile_definitions(bench_coordinates
                           PRIVATE MOLVANE_BENCH_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
