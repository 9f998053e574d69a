# The NUMERIC task's radial grids, expansions and sphere overlaps.
molvane_test(test_prop_numeric SOURCES test_prop_numeric.cpp
             LIBS molvane_properties molvane_eri_store_test_support PROCS 1 2 3)
