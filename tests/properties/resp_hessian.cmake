# The stages of the analytic Kohn-Sham Hessian on the converged SCF of water.
molvane_test(test_resp_hessian SOURCES test_resp_hessian.cpp
             LIBS molvane_properties molvane_scf molvane_control_test_support PROCS 1 3)
