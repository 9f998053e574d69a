# The report after every evaluation.
molvane_test(test_prop_print_results SOURCES test_prop_print_results.cpp
             LIBS molvane_properties molvane_control_test_support PROCS 1 3)
# The tagged groups of the report.
molvane_test(test_prop_groups SOURCES test_prop_groups.cpp LIBS molvane_properties PROCS 1 3)
# Densities and field gradients at the nuclei, the orbital-pair transition dipoles.
molvane_test(test_prop_nuclei SOURCES test_prop_nuclei.cpp
             LIBS molvane_properties molvane_eri_store_test_support PROCS 1 2 3)
# The isodensity surface and the electrostatic potential on it.
molvane_test(test_prop_esp SOURCES test_prop_esp.cpp
             LIBS molvane_properties molvane_eri_store_test_support PROCS 1 2 3)
