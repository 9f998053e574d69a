# Dense linear algebra: multiply and eigen-solver rates against the reference
# OpenBLAS/LAPACK (linked into the benchmarks only).
foreach(name bench_mat_mult bench_eigen)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE molvane_linalg openblas)
endforeach()
