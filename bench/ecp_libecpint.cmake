# Benchmark of the core-potential integrals against a reference library:
#   bench_ecp_libecpint   bench_ecp's matrix and gradient beside libecpint's on the same shells
#                         and potentials (one process), with their largest differences
# libecpint (Debian libecpint-dev, CMake package ecpint) is the reference; without it the
# benchmark is not built.
find_package(ecpint CONFIG QUIET)
if(ecpint_FOUND)
  add_executable(bench_ecp_libecpint ${CMAKE_CURRENT_LIST_DIR}/bench_ecp_libecpint.cpp)
  target_link_libraries(bench_ecp_libecpint PRIVATE molvane_bench_setup molvane_one_electron
                        molvane_control ECPINT::ecpint)
  target_compile_definitions(bench_ecp_libecpint PRIVATE
    MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
else()
  message(STATUS "libecpint not found: bench_ecp_libecpint is not built")
endif()
