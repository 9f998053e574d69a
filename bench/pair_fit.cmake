# Benchmarks of the pair-atomic two-centre fit and of the magnetic terms: programs that print
# figures.
#   bench_pair_fit   fit2c_pair_fit and its gradient against the stored three-index writer of
#                    the same molecule (benzene and caffeine, def2-SVP, def2-svp-jk fitting set)
add_executable(bench_pair_fit ${CMAKE_CURRENT_LIST_DIR}/bench_pair_fit.cpp)
target_link_libraries(bench_pair_fit PRIVATE molvane_bench_setup molvane_two_electron
                      molvane_control)
target_compile_definitions(bench_pair_fit PRIVATE
  MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
  MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")

#   bench_nmr_terms  the magnetic two-electron terms of the density-fitted reference against the
#                    stored four-index ones (water and benzene, def2-SVP)
add_executable(bench_nmr_terms ${CMAKE_CURRENT_LIST_DIR}/bench_nmr_terms.cpp)
target_link_libraries(bench_nmr_terms PRIVATE molvane_bench_setup molvane_two_electron
                      molvane_scf molvane_control)
target_compile_definitions(bench_nmr_terms PRIVATE
  MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
  MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
