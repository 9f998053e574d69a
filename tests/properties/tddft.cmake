# TDDFT excitation energies, transition moments and the report on the converged Kohn-Sham SCF.
molvane_test(test_tddft SOURCES test_tddft.cpp LIBS molvane_properties molvane_control_test_support
             PROCS 1 3)
