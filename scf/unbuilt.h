// Entry points of the SCF layer that the build does not have yet. Each stops the run with
// "<what> is not available in this build"; the code that provides one replaces its
// declaration here with its own header. (None at present.)
#pragma once
