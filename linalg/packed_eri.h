// Block copy between an eightfold-packed two-electron integral array and a dense buffer.
// Serial, no messages, no allocation.
#pragma once

namespace molvane {

// Four-index block of an eightfold-packed two-electron array over N functions ((pq|rs) at
// P(P(p, q), P(r, s)), P(x, y) = max(max+1)/2 + min, K(K+1)/2 doubles with K = N(N+1)/2) to
// (get != 0) or from (get == 0) the dense buffer B of e1 e2 e3 e4 doubles, first index fastest,
// whose element (a, b, c, d) is (s1+a s2+b|s3+c s4+d). The block is visited with the fourth
// index outermost; in a put, of two elements with one packed position the later one stays. The
// caller keeps every start plus extent within N.
void sm_eri_block_get_put(double* packed, double* B, int s1, int s2, int s3, int s4, int e1, int e2,
                          int e3, int e4, int get);

} // namespace molvane
