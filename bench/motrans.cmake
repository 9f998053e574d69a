# Benchmark of the AO-to-MO transformation of the correlated methods:
#   bench_motrans   on P processes (mpiexec -n P) for benzene/cc-pVDZ with 6 frozen core
#                   orbitals: motrans_closed at levels 3 and 4 with every step timer, the MP2 sum
#                   from ci.Rvvoo, one AO ladder pass over all occupied pairs, the pool high-water
#                   mark per process
add_executable(bench_motrans ${CMAKE_CURRENT_LIST_DIR}/bench_motrans.cpp)
target_link_libraries(bench_motrans PRIVATE molvane_bench_setup molvane_correlation
                      molvane_control)
target_compile_definitions(bench_motrans PRIVATE
  MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
  MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
