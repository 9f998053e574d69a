# Dynamic polarisabilities on the converged Kohn-Sham SCF, and the shielding printer.
molvane_test(test_resp_polarizability SOURCES test_resp_polarizability.cpp
             LIBS molvane_properties molvane_scf molvane_control_test_support PROCS 1 3)
