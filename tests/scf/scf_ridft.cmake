# The density-fitted hybrid Kohn-Sham SCF: its Coulomb and exchange kernels on the stored
# three-index records and its grid services, set up from an input as a run is.
molvane_test(test_scf_ri_kernels SOURCES test_scf_ri_kernels.cpp LIBS molvane_control PROCS 1 3)
molvane_test(test_scf_ridft SOURCES test_scf_ridft.cpp LIBS molvane_control PROCS 1 3)
