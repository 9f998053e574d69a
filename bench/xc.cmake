# Points per second of the exchange-correlation functional library; with
# libxc installed the same points also run through libxc for comparison.
add_executable(bench_xc ${CMAKE_CURRENT_SOURCE_DIR}/bench_xc.cpp)
target_link_libraries(bench_xc PRIVATE molvane_xc)
find_library(MOLVANE_LIBXC xc)
find_path(MOLVANE_LIBXC_INCLUDE xc.h)
if(MOLVANE_LIBXC AND MOLVANE_LIBXC_INCLUDE)
  target_compile_definitions(bench_xc PRIVATE MOLVANE_BENCH_LIBXC)
  target_include_directories(bench_xc PRIVATE ${MOLVANE_LIBXC_INCLUDE})
  target_link_libraries(bench_xc PRIVATE ${MOLVANE_LIBXC})
endif()
