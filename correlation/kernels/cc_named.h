// Closed-shell named contraction kernels: the terms that dominate the cost of the CI,
// coupled-cluster and perturbation equations, each under two timers, its cost class (padded to
// 12 characters) and its label, the indices of its two operands ("XabcdYcdij"). The kernel's
// name is cc_term_ followed by the label (and _2 for the combined ring kernel).
//
// Convention: arguments are the record names, then the factors, the counts (o occupied, v
// virtual orbitals) and the mode flags. A row-cyclic result is named first, a master-only
// result (vo, oo, vv) last. Notation as in cc_terms.h (slowest index first; X_ki is block i of
// row k read as the matrix with element (p, q) = X[k][i][q][p]). Factor forms, applied by the
// node that holds the stored result (node 0, or the row's owner):
//   alpha, beta        Z := beta Z + alpha S; beta = 0 leaves Z unread (NaN included);
//   alpha              Z := Z + alpha S (always read, never scaled);
//   accumulating       Z := Z + S;
//   overwriting        Z := S, or alpha S: Z is not read.
// Exceptions: cc_term_XabijYcdij uses beta only as a switch (0 clears Z, any other value keeps
// Z unscaled), and cc_term_XbjklYabil has the fixed coefficient -1 and overwrites.
// Timers: at entry the cost class, then the label (each start synchronises the nodes); at exit
// the label, then the cost class. Every kernel is collective: all nodes make the same timer,
// broadcast and sum calls in the same order (rows and batches in increasing order; for a row
// the broadcast of the operand, then the sum of the result); a node without rows still takes
// part in all of them.
//
// Patterns:
//   M    master-only result: node 0 prepares Z, the others zero a copy; every node adds the
//        rows r of its row-local operands; '+' onto node 0, which writes.
//   M-b  as M, with every row of one operand broadcast in turn from its owner.
//   R    row-cyclic result, one row j at a time: the owner prepares row j, the others zero a
//        copy; R-b: the owner of j broadcasts row j of one operand; R-g: a gather buffer filled
//        from the rows each node owns is summed onto the owner of j and broadcast from it; R-l:
//        nothing moves; each node adds its own rows (read again for every j); '+' onto the
//        owner of j, which writes.
//   O    owner rows, taken when every pool has room (else the pattern named after it): the
//        operands that a node's rows of Z need are sent once (each row broadcast from its
//        owner) and each node forms its own rows; nothing is summed over nodes, so Z takes the
//        same values on any number of nodes.
//   W    whole result, taken when every pool has room (else the pattern named after it): the
//        small operand gathered once, each row of the large one read once by its owner and
//        added into a copy of the whole Z by one product; the copies' rows summed onto their
//        owners.
//
// Each entry: the kernel and its arguments, the result kind, factors and pattern, then its
// formula.
//
// cc_term_XabcdYcdij(Z, X, Y, o, v)                  vvoo; accumulating; batched rows
//   Z[j][i][b][a] += w sum_{d,c} X[d][c][b][a] Y[j][i][d][c], X vvvv, for the blocks i <= j
//   only (i > j neither read nor written), w = 2 for i < j, 1 for i = j
// cc_term_XabijYcdij(Z, Y, X, alpha, beta, o, v)     vvvv; beta a switch; batched operand rows
//   Z[d][c][b][a] (+)= alpha sum_{j,i} X[j][i][b][a] (2Y[j][i][d][c] - Y[j][i][c][d])
// cc_term_XijklYabkl(Z, X, Y, o, v)                  vvoo; accumulating; R-l (rows l of X, Y)
//   Z[j][i][b][a] += sum_{l,k} X[l][k][j][i] Y[l][k][b][a]; X oooo
// cc_term_XklijYabkl(Z, X, Y, alpha, o, v)           vvoo; alpha; O (Y), else R-b (row j of X)
//   Z[j][i][b][a] += alpha sum_{l,k} X[j][i][l][k] Y[l][k][b][a]; X oooo
// cc_term_XalikYbkjl(Z, X, Y, alpha, o, v, mX, mY, mZ)   vvoo; alpha; O (X and Y), else R-g
//   Z[j][i][b][a] += alpha sum_{k,l} X[k][i][l][a] Y[l][j][k][b]; X, Y vooo; mX = -1 uses
//   X[i][k][l][a], mY = -1 uses Y[j][l][k][b] (then the owner of j forms the gather buffer from
//   its own Y row and broadcasts it), mZ = -1 adds into Z[j][i][a][b]
// cc_term_XabklYabij(Z, X, Y, alpha, beta, o, v, mode)   oooo; alpha, beta; with room in every
//   pool the whole X on every node and each node forms its own rows j, else R-b (row j of Y)
//   Z[j][i][k][l] = beta Z + alpha sum_{b,a} X[k][l][b][a] Y^[j][i][b][a]; Y^ = 2Y[j][i][b][a]
//   - Y[j][i][a][b] for mode -2, Y for any other mode
// cc_term_XbiklYbajl(Z, X, Y, o, v)                  vooo; overwriting; R-l (rows l of X, Y)
//   Z[j][i][k][a] = sum_{l,b} (X[l][k][i][b] Y[l][j][a][b] + X[l][k][j][b] Y[l][i][b][a]);
//   X vooo
// cc_term_XbjklYabil(Z, X, Y, o, v)                  vooo; fixed -1, overwriting; R-g
//   Z[j][i][k][a] = -sum_{l,b} X[k][l][j][b] (2Y[l][i][b][a] - Y[l][i][a][b]); X vooo; the
//   gather buffer G[l][k][b] = X[k][l][j][b] from the X rows k, rows l of Y local
// cc_term_XacikYcbkj(Z, X, Y, alpha, beta, o, v, mZ, mX, mY)   vvoo; alpha, beta; O (X, its rows
//   prepared by their owners), else R-b (Y row j)
//   Z_ji := beta Z_ji + alpha sum_k X^_ki Y^_jk; X^ = X (mX 1), X^T (-1), 2X - X^T (2);
//   Y^ = Y (mY 1), Y^T (-1), 2Y - Y^T (2), 2Y^T - Y (-2); other mX, mY values use the block as
//   stored; mZ = -1 adds the transposed product (any other mZ acts as 1)
// cc_term_XacikYcbkj_2(Z, X, Y, alpha, beta, o, v, type)   vvoo; alpha, beta; as above
//   Z_ji := beta Z_ji + alpha sum_k of: type 1 X_ki Y_jk + (X_ki Y_jk^T)^T; type -1
//   X_ki^T Y_jk + (X_ki^T Y_jk^T)^T; type 2 X_ki (2Y_jk - Y_jk^T) - X_ki^T Y_jk; any other
//   type nothing (Z_ji := beta Z_ji)
// cc_term_XcakiYcbkj(Z, X, Y, alpha, beta, o, v, mZ, mX, mY)   vvoo; alpha, beta; R-b (Y row j)
//   Z_ji := beta Z_ji + alpha sum_k X'_ik Y^_jk; X' = X_ik^T (mX 1), X_ik (mX -1; other values
//   act as 1); Y^ = 2Y - Y^T (mY 2), Y^T (-1), Y otherwise; mZ as above; the owner of X row i
//   forms block i
// cc_term_XabckYckij(Z, X, Y, alpha, o, v)           vvoo; alpha; W (Y), else R-b (row j of Y)
//   Z[j][i][b][a] += alpha sum_{k,c} X[k][c][b][a] Y[j][i][k][c]; X vvvo, Y vooo
// cc_term_XbcakYcbij(Z, X, Y, alpha, o, v)           vooo; alpha, overwriting; W (Y), else R-b
//   Z[j][i][k][a] = alpha sum_{c,b} X[k][a][c][b] Y[j][i][c][b]; X vvvo
// cc_term_XabjkYcijk(Z, X, Y, alpha, o, v)           vvvo; alpha; O (X, Y), else R-l (rows k)
//   Z[i][c][b][a] += alpha sum_{k,j} (2X[k][j][b][a] - X[k][j][a][b]) Y[k][j][i][c]; Y vooo
// cc_term_XbcajYbcij(X, Y, Z, o, v)                  vo; accumulating; M
//   Z[i][a] += sum_{j,c,b} X[j][a][c][b] (2Y[j][i][c][b] - Y[j][i][b][c]); X vvvo
// cc_term_XabcjYcbij(X, Y, Z, alpha, o, v, mode)     vo; alpha; M
//   Z[i][a] += alpha sum_{j,c,b} X^[j][c][b][a] Y[j][i][b][c]; X vvvo; X^ = 2X[j][c][b][a]
//   - X[j][c][a][b] for mode >= 0, 2X[j][c][a][b] - X[j][c][b][a] for mode < 0
// cc_term_XacijYbcij(X, Y, Z, alpha, beta, o, v)     vv; alpha, beta; M
//   Z[b][a] = beta Z + alpha sum_{j,i,c} X[j][i][c][a] (2Y[j][i][c][b] - Y[j][i][b][c])
// cc_term_XbijkYbajk(X, Y, Z, alpha, beta, o, v)     vo; alpha, beta; M
//   Z[i][a] = beta Z + alpha sum_{k,j,b} X[k][j][i][b] (2Y[k][j][a][b] - Y[k][j][b][a]); X vooo
// cc_term_XbjikYabjk(X, Y, Z, alpha, o, v)           vo; alpha; M
//   Z[i][a] += alpha sum_{k,j,b} X[k][i][j][b] Y[k][j][b][a]; X vooo
// cc_term_XbjkiYabjk(X, Y, Z, alpha, o, v)           vo; alpha; M-b (every row i of X)
//   Z[i][a] += alpha sum_{k,j,b} X[i][k][j][b] Y[k][j][b][a]; X vooo
// cc_term_XabikYabjk(X, Y, Z, alpha, beta, o, v)     oo; alpha, beta; M
//   Z[j][i] = beta Z + alpha sum_{k,b,a} X[k][i][b][a] (2Y[k][j][b][a] - Y[k][j][a][b])
// cc_term_XajklYijkl(X, Y, Z, alpha, o, v)           vo; alpha; M
//   Z[i][a] += alpha sum_{l,k,j} X[l][k][j][a] (2Y[l][k][j][i] - Y[l][k][i][j]); X vooo, Y oooo
// cc_term_XajklYklij(X, Y, Z, alpha, o, v)           vo; alpha; M-b (every row j of Y)
//   Z[i][a] += alpha sum_{j,k,l} X[l][k][j][a] Y[j][i][l][k]; X vooo, Y oooo
//
// The ladder cc_term_XabcdYcdij takes the pair rows j in batches of n_b = (A - v^3 - o v) /
// (2 o v^2) rows, clamped to [1, o], A the doubles the pool has left: for each batch the owners
// read the first j + 1 blocks of each Y and Z row of the batch (Y broadcast), every node reads
// each vvvv row d it owns once and adds X_d W for every row j of the batch, and the Z copies are
// summed onto their owners. The pair blocks i > j are left for cc_term_Xbaji (flag 0), which
// gives the blocks (i, j) and (j, i) the plain contribution each. cc_term_XabijYcdij takes the
// same batches: the X and Y rows of a batch are broadcast (Y first), and each vvvv row of Z is
// read and written once per batch.
//
// Memory: one pool block per call, released before the kernel returns; the batched kernels hold
// v^3 + 2 n_b o v^2 + o v doubles, the others one row of each operand, one result row or matrix
// and at most two work areas; in the forms O and W, taken only when every pool has room, also
// the operands they gather (and for W a copy of the whole result).
//
// A doubles operand that several kernels in a row read unchanged can be gathered once
// (cc_doubles_copy) and passed in place of its name to cc_term_XijklYabkl (Y),
// cc_term_XabklYabij (X), cc_term_XacikYcbkj and cc_term_XacikYcbkj_2 (X): with the copy held
// these take the whole operand from it instead of moving it again; without, they act as given
// the name.
//
// Tests: tests/correlation/test_cc_named.cpp, every kernel and every (mode, factor form) of its
// callers against a plain loop of its formula, batch sizes 1 and o, the timer lines, the kernels
// that take a gathered copy with and without it; on 1, 2 and 3 processes.
#pragma once

#include "runtime/mem.h"

#include <optional>
#include <string_view>

namespace molvane {

using rec_name = std::string_view;

// A doubles record (o rows of o blocks v x v) held whole on every node, collective: gathered
// (each row broadcast from its owner) when every node's pool holds it beside the largest
// buffers of the kernels that read it, else not held. A pool block: release the copies in the
// reverse order of their creation (nested scopes do).
class cc_doubles_copy {
public:
  cc_doubles_copy(rec_name X, int o, int v);
  // The record by name alone: not held, nothing moves.
  static cc_doubles_copy named(rec_name X) { return cc_doubles_copy(X); }
  rec_name name() const { return name_; }
  // The rows in order (row r at r o v^2), or null when not held.
  const double* data() const { return copy_ ? copy_->data() : nullptr; }

private:
  explicit cc_doubles_copy(rec_name X) : name_(X) {}
  rec_name name_;
  std::optional<mem_array<double>> copy_;
};

void cc_term_XabcdYcdij(rec_name Z, rec_name X, rec_name Y, int o, int v);
void cc_term_XabijYcdij(rec_name Z, rec_name Y, rec_name X, double alpha, double beta, int o,
                        int v);
void cc_term_XijklYabkl(rec_name Z, rec_name X, rec_name Y, int o, int v);
void cc_term_XklijYabkl(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v);
void cc_term_XalikYbkjl(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v, int mX,
                        int mY, int mZ);
void cc_term_XabklYabij(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o, int v,
                        int mode);
void cc_term_XbiklYbajl(rec_name Z, rec_name X, rec_name Y, int o, int v);
void cc_term_XbjklYabil(rec_name Z, rec_name X, rec_name Y, int o, int v);
void cc_term_XacikYcbkj(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o, int v,
                        int mZ, int mX, int mY);
void cc_term_XacikYcbkj_2(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o,
                          int v, int type);
void cc_term_XijklYabkl(rec_name Z, rec_name X, const cc_doubles_copy& Y, int o, int v);
void cc_term_XabklYabij(rec_name Z, const cc_doubles_copy& X, rec_name Y, double alpha, double beta,
                        int o, int v, int mode);
void cc_term_XacikYcbkj(rec_name Z, const cc_doubles_copy& X, rec_name Y, double alpha, double beta,
                        int o, int v, int mZ, int mX, int mY);
void cc_term_XacikYcbkj_2(rec_name Z, const cc_doubles_copy& X, rec_name Y, double alpha,
                          double beta, int o, int v, int type);
void cc_term_XcakiYcbkj(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o, int v,
                        int mZ, int mX, int mY);
void cc_term_XabckYckij(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v);
void cc_term_XbcakYcbij(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v);
void cc_term_XabjkYcijk(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v);
void cc_term_XbcajYbcij(rec_name X, rec_name Y, rec_name Z, int o, int v);
void cc_term_XabcjYcbij(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v, int mode);
void cc_term_XacijYbcij(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int o,
                        int v);
void cc_term_XbijkYbajk(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int o,
                        int v);
void cc_term_XbjikYabjk(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v);
void cc_term_XbjkiYabjk(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v);
void cc_term_XabikYabjk(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int o,
                        int v);
void cc_term_XajklYijkl(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v);
void cc_term_XajklYklij(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v);

// The batch size n_b of the two batched kernels for the doubles the pool has left (A).
int cc_ladder_batch_rows(long long available_doubles, int o, int v);

} // namespace molvane
