# The orbital relaxations of the correlated gradients beside one Fock build:
#   bench_local_relax   on P processes (mpiexec -n P) for benzene/cc-pVDZ: ccresp_local_relax and
#                       hf_response per iteration against one sint_fock_closed pass
add_executable(bench_local_relax ${CMAKE_CURRENT_LIST_DIR}/bench_local_relax.cpp)
target_link_libraries(bench_local_relax PRIVATE molvane_bench_setup molvane_correlation)
target_compile_definitions(bench_local_relax PRIVATE
  MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
  MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")

# The first-order doubles solver of non-canonical orbitals:
#   bench_doubles_cg    ccresp_doubles_cg per pass at the benzene shape (o=15, v=93) and the GB/s
#                       of the doubles records it streams
add_executable(bench_doubles_cg ${CMAKE_CURRENT_LIST_DIR}/bench_doubles_cg.cpp)
target_link_libraries(bench_doubles_cg PRIVATE molvane_correlation)
