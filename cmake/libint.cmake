# libint2 as a reference for the tests and benchmarks (Debian libint2-dev with Eigen, installed by
# scripts/install-deps.sh). Programs that compare with libint2 link molvane_libint; where the
# library is missing the target does not exist and those programs are not built
# (`if(TARGET molvane_libint)`).
#
# The engine and its tables are compiled once, in tests/libint_engine.cpp; the users see only
# their declarations, which saves about 25 CPU seconds per source file that includes libint2.hpp.
find_library(MOLVANE_LIBINT2 int2)
find_path(MOLVANE_LIBINT2_INCLUDE libint2.hpp)
find_path(MOLVANE_EIGEN3_INCLUDE Eigen/Core PATH_SUFFIXES eigen3)
if(MOLVANE_LIBINT2 AND MOLVANE_LIBINT2_INCLUDE AND MOLVANE_EIGEN3_INCLUDE)
  add_library(molvane_libint STATIC ${CMAKE_SOURCE_DIR}/tests/libint_engine.cpp)
  target_include_directories(molvane_libint SYSTEM PUBLIC ${MOLVANE_LIBINT2_INCLUDE}
                             ${MOLVANE_LIBINT2_INCLUDE}/libint2 ${MOLVANE_EIGEN3_INCLUDE})
  target_compile_definitions(molvane_libint PUBLIC LIBINT2_DOES_NOT_INLINE_ENGINE
                             LIBINT2_CONSTEXPR_STATICS=0)
  target_link_libraries(molvane_libint PUBLIC ${MOLVANE_LIBINT2})
  # The benchmarks time libint2 beside our kernels, so where they are built its engine compiles
  # at the build's level. For the tests alone it serves as a reference and compiles at -O1: the
  # largest single compile of the test build (its code generation, over half of it at -O3)
  # shrinks, while the integrals the tests ask of it cost little either way (the kernels it
  # calls are in the library, compiled by Debian). Its values may move in the last bits (GCC
  # fuses multiply-adds from -O2 on), far below what the tests ask of a comparison with it.
  if(NOT MOLVANE_BENCH)
    target_compile_options(molvane_libint PRIVATE -O1)
  endif()
  # The names test lists used before this target: a program still registered that way
  # (`if(MOLVANE_TEST_LIBINT2 AND ...)`, LIBS ${MOLVANE_TEST_LIBINT2}) links molvane_libint.
  set(MOLVANE_TEST_LIBINT2 molvane_libint)
  set(MOLVANE_TEST_LIBINT2_INCLUDE ${MOLVANE_LIBINT2_INCLUDE})
  set(MOLVANE_TEST_EIGEN3_INCLUDE ${MOLVANE_EIGEN3_INCLUDE})
else()
  message(STATUS "libint2 not found: the comparisons with libint2 are not built")
endif()
