# The open-shell singlet and CIS-DFT models on water: derivatives, symmetries, the steps of the
# CIS-DFT optimisation and the CIS-DFT energy of one excitation against the open-shell singlet.
molvane_test(test_open_singlet_models SOURCES test_open_singlet_models.cpp
             LIBS molvane_properties molvane_control_test_support PROCS 1 2 3)
