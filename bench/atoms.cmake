# The atomic calculations (spherical atoms and their fitted densities) for cholesterol and
# carotene with def2-SVP; with libint2 installed its one-electron matrices of the same basis are
# timed beside them as the scale of one SCF iteration.
add_executable(bench_atoms ${CMAKE_CURRENT_LIST_DIR}/bench_atoms.cpp)
target_link_libraries(bench_atoms PRIVATE molvane_bench_setup molvane_scf molvane_control)
target_compile_definitions(bench_atoms PRIVATE MOLVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
if(TARGET molvane_libint)
  target_link_libraries(bench_atoms PRIVATE molvane_libint)
  target_compile_definitions(bench_atoms PRIVATE MOLVANE_BENCH_LIBINT2)
endif()
