# Benchmark of the one-electron step: program that prints figures.
#   bench_int1e_step   S, T, V against the step that writes S, T, H and Sxyz; the
#                      scalar-relativistic metric and kinetic-type matrix against S and T; the
#                      fit-metric inverse against one eigen (caffeine and cholesterol, def2-SVP)
add_executable(bench_int1e_step ${CMAKE_CURRENT_LIST_DIR}/bench_int1e_step.cpp)
target_link_libraries(bench_int1e_step PRIVATE molvane_bench_setup molvane_two_electron
                      molvane_integrals molvane_control)
target_compile_definitions(bench_int1e_step PRIVATE
  MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
  MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")

#   bench_int1e_dirac  the four-component metric and kinetic-type matrix (and gradients) against
#                      the scalar-relativistic ones on the same basis (caffeine, def2-SVP)
add_executable(bench_int1e_dirac ${CMAKE_CURRENT_LIST_DIR}/bench_int1e_dirac.cpp)
target_link_libraries(bench_int1e_dirac PRIVATE molvane_bench_setup molvane_one_electron
                      molvane_control)
target_compile_definitions(bench_int1e_dirac PRIVATE
  MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
  MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")

#   bench_ri3c_store_4c  the four-component three-index writer against the real one on the
#                        same basis (ethanol, def2-SVP with synthetic coefficient sets)
add_executable(bench_ri3c_store_4c ${CMAKE_CURRENT_LIST_DIR}/bench_ri3c_store_4c.cpp)
target_link_libraries(bench_ri3c_store_4c PRIVATE molvane_bench_setup molvane_two_electron
                      molvane_control)
target_compile_definitions(bench_ri3c_store_4c PRIVATE
  MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
  MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
