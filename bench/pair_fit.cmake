# Benchmark of the pair-atomic two-centre fit: program that prints figures.
#   bench_pair_fit   fit2c_pair_fit and its gradient against the stored three-index writer of
#                    the same molecule (benzene and caffeine, def2-SVP, def2-svp-jk fitting set)
add_executable(bench_pair_fit ${CMAKE_CURRENT_LIST_DIR}/bench_pair_fit.cpp)
target_link_libraries(bench_pair_fit PRIVATE molvane_bench_setup molvane_two_electron
                      molvane_control)
target_compile_definitions(bench_pair_fit PRIVATE
  MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
  MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
