# TDDFT excitation energies, transition moments and the report on the converged Kohn-Sham SCF.
molvane_test(test_tddft SOURCES test_tddft.cpp LIBS molvane_properties molvane_control_test_support
             PROCS 1 3)
# The relaxed-density stage and the excited-state gradient: the zero state, the Z-vector
# equations, the restricted records.
molvane_test(test_tddft_gradient SOURCES test_tddft_gradient.cpp
             LIBS molvane_properties molvane_control_test_support PROCS 1 3)
