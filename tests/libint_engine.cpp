// The one compiled copy of libint2's engine and its interpolation tables for the tests and
// benchmarks that compare with libint2.
//
// libint2's headers otherwise define the whole engine inline and carry about 40 MB of
// Chebyshev tables as constexpr arrays: every program that included libint2.hpp spent about
// 30 CPU seconds in the preprocessor and parser on them. The users of the molvane_libint target
// compile with LIBINT2_DOES_NOT_INLINE_ENGINE and LIBINT2_CONSTEXPR_STATICS=0 (libint2's own
// switches for this), so they see only declarations, and link the definitions made here.
#include <Eigen/Dense>

#include <libint2.hpp>
#include <libint2/engine.impl.h>
#include <libint2/statics_definition.h>

#include <array>
#include <utility>
#include <vector>

namespace libint2 {

// The parameter types our programs pass to Engine::set_params besides the empty one that
// engine.impl.h instantiates itself: a multipole origin, and point charges.
template any Engine::enforce_params_type<std::array<double, 3>>(Operator oper,
                                                                const std::array<double, 3>& params,
                                                                bool throw_if_wrong_type);
template any Engine::enforce_params_type<std::vector<std::pair<double, std::array<double, 3>>>>(
    Operator oper, const std::vector<std::pair<double, std::array<double, 3>>>& params,
    bool throw_if_wrong_type);

} // namespace libint2
