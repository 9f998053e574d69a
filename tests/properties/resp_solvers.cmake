# The subspace solvers of the response methods.
molvane_test(test_resp_solvers SOURCES test_resp_solvers.cpp LIBS molvane_properties PROCS 1 3)
