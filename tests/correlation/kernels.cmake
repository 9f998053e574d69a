# The contraction kernels of the correlated methods, each against a plain loop of its formula on
# random records, one table row per kernel, mode and factor form; on 1, 2 and 3 processes, the
# runs on more processes checked against the one-process results to 1e-12.
molvane_cross_run_test(test_cc_kernels
                       SOURCES test_cc_terms.cpp test_cc_named.cpp test_cc_pair_exchange.cpp
                               test_cc_density.cpp test_cc_terms_u.cpp test_cc_named_u.cpp
                               test_cc_ionised.cpp kernel_harness.cpp
                       LIBS molvane_corr_test_support molvane_correlation)
# Helpers of the same names as the other files' (compiled alone).
set_source_files_properties(test_cc_named.cpp test_cc_terms_u.cpp test_cc_named_u.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# The connected triples: the kernels' weights and diagonals, every output of the closed- and
# open-shell drivers against central differences of their energy, the identities (a closed shell
# through the mirrored open-shell calls among them) and the refusal of a reference without a gap;
# on 1, 2 and 3 processes against the one-process results.
molvane_cross_run_test(test_triples SOURCES test_triples.cpp test_triples_open.cpp
                       LIBS molvane_corr_test_support molvane_correlation)
# Helpers of the same names as the other files' (compiled alone).
set_source_files_properties(test_triples_open.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
