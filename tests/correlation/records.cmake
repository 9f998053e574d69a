# The distributed correlation records: shapes and addresses for 1, 2 and 3 processes (computed
# in one process), allocation, every routine of the record algebra against plain loops of its
# formula and the printers' golden lines; on 1, 2 and 3 processes, the runs on more processes
# checked against the one-process results to 1e-12.
molvane_cross_run_test(test_records
                       SOURCES test_dist_record.cpp test_rec_algebra.cpp test_rec_print.cpp
                       LIBS molvane_corr_test_support molvane_correlation)
