"""Makes sure the running interpreter has numpy and scipy: imported first
by the scripts that need them. When the python3 that runs the tests lacks
them (a python3 of its own, first on PATH, without the system's packages),
the script runs again under the system's /usr/bin/python3, where
scripts/install-deps.sh installs python3-numpy and python3-scipy. The
model commands then take sys.executable, the interpreter that has them."""

import os
import sys

SYSTEM_PYTHON = "/usr/bin/python3"

try:
    import numpy  # noqa: F401
    import scipy  # noqa: F401
except ImportError:
    if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and \
            os.path.exists(SYSTEM_PYTHON):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    raise
