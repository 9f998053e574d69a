// Fortran entry points of the reference BLAS and LAPACK routines that the
// tests and benchmarks compare against (OpenBLAS and LAPACK from the system).
// The program's own libraries never call them.
#pragma once

#include <complex>

extern "C" {
void dgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc);
void zgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k,
            const std::complex<double>* alpha, const std::complex<double>* a, const int* lda,
            const std::complex<double>* b, const int* ldb, const std::complex<double>* beta,
            std::complex<double>* c, const int* ldc);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info);
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info);
void zheev_(const char* jobz, const char* uplo, const int* n, std::complex<double>* a,
            const int* lda, double* w, std::complex<double>* work, const int* lwork, double* rwork,
            int* info);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void openblas_set_num_threads(int n);
}

namespace molvane::reference {

// The reference routines run on one thread: the tests start several
// processes, and each would otherwise start a thread per core.
inline const bool single_threaded = [] {
  openblas_set_num_threads(1);
  return true;
}();

// C (column-major n x m) = alpha*A*B + beta*C for column-major A (n x k) and B (k x m).
inline void gemm(int n, int k, int m, double alpha, const double* a, const double* b, double beta,
                 double* c) {
  dgemm_("N", "N", &n, &m, &k, &alpha, a, &n, b, &k, &beta, c, &n);
}

inline void zgemm(int n, int k, int m, std::complex<double> alpha, const std::complex<double>* a,
                  const std::complex<double>* b, std::complex<double> beta,
                  std::complex<double>* c) {
  zgemm_("N", "N", &n, &m, &k, &alpha, a, &n, b, &k, &beta, c, &n);
}

} // namespace molvane::reference
