# The contracted Coulomb kernels: two-centre integrals with centre derivatives, the fit metric
# and three-index atom blocks, the three-index shell-type blocks, the semi-empirical pair lists
# and Coulomb kernel, and the four-component pair-density and matrix transforms: extended-
# precision references, finite differences, closed forms, and libint2 where it is installed.
add_library(molvane_coulomb_test_support STATIC
            ${CMAKE_CURRENT_LIST_DIR}/coulomb_test_support.cpp)
target_link_libraries(molvane_coulomb_test_support PUBLIC molvane_fit_test_support
                      molvane_kernels)

molvane_test(test_coulomb_kernels
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_coulomb_blocks.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_ri3c.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_nddo_kernels.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_pair_4c.cpp
  LIBS molvane_coulomb_test_support molvane_kernels PROCS 1)
# The screening-equality cases form the kernels' prefactors here bit for bit as the kernels do.
target_compile_options(test_coulomb_kernels PRIVATE -ffp-contract=off)

if(TARGET molvane_libint)
  molvane_test(test_coulomb_libint SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_coulomb_libint.cpp
               LIBS molvane_coulomb_test_support molvane_kernels molvane_libint PROCS 1)
endif()
