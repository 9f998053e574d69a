# The COMPARE task: density groups and the comparison, and against libint2's four-centre
# integrals where the library is installed.
molvane_test(test_prop_compare SOURCES test_prop_compare.cpp
             LIBS molvane_properties molvane_eri_store_test_support PROCS 1 3)
if(TARGET molvane_libint)
  molvane_test(test_prop_compare_libint SOURCES test_prop_compare_libint.cpp
               LIBS molvane_properties molvane_eri_store_test_support molvane_libint
               PROCS 1 3)
endif()
