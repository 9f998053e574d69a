# Points per second of the solid-harmonic routines.
add_executable(bench_solid_harmonics ${CMAKE_CURRENT_LIST_DIR}/bench_solid_harmonics.cpp)
target_link_libraries(bench_solid_harmonics PRIVATE molvane_harmonics)
