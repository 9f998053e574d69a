# The Kohn-Sham SCF driver, set up from an input as a run is.
molvane_test(test_scf_dft_run SOURCES test_scf_dft_run.cpp LIBS molvane_control PROCS 1 3)
