# Four-index integrals: estimates, quartet plan, the stored record, its writers and the
# integral step, on 1, 2 and 3 processes.
add_library(molvane_eri_store_test_support STATIC
            ${CMAKE_CURRENT_LIST_DIR}/eri_store_test_support.cpp)
target_link_libraries(molvane_eri_store_test_support PUBLIC molvane_two_electron
                      molvane_control_test_support)

molvane_test(test_eri_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_eri_record.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_eri_plan.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_eri_step.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_eri_special.cpp
  LIBS molvane_eri_store_test_support PROCS 1 2 3)

# Against libint2 (Debian libint2-dev, test-only); not built where it is missing.
if(TARGET molvane_libint)
  molvane_test(test_eri_store_libint SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_eri_store_libint.cpp
               LIBS molvane_eri_store_test_support molvane_libint PROCS 1 2 3)
else()
  message(STATUS "libint2 not found: test_eri_store_libint is not built")
endif()
