# NDDO two-electron arrays on water clusters, with libint2 (when installed) filling the same
# pair-packed array from the same Gaussian expansions.
add_executable(bench_nddo_eri ${CMAKE_CURRENT_LIST_DIR}/bench_nddo_eri.cpp)
target_link_libraries(bench_nddo_eri PRIVATE molvane_bench_support molvane_semiempirical
                      molvane_runtime)
if(TARGET molvane_libint)
  target_link_libraries(bench_nddo_eri PRIVATE molvane_libint)
  target_compile_definitions(bench_nddo_eri PRIVATE MOLVANE_BENCH_LIBINT2)
endif()
# The NDDO energy and gradient of linear alkanes (standard model and model 1).
add_executable(bench_nddo_scf ${CMAKE_CURRENT_LIST_DIR}/bench_nddo_scf.cpp)
target_link_libraries(bench_nddo_scf PRIVATE molvane_bench_support molvane_semiempirical
                      molvane_runtime)
target_compile_definitions(bench_nddo_scf PRIVATE MOLVANE_NDDO_SET="${CMAKE_SOURCE_DIR}/data/basis/hco.nddo")
