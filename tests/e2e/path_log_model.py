#!/usr/bin/env python3
"""opt_model.py with a log: appends every exchange file it reads (derivative
order, charge and multiplicity, atom count, atoms with x, y, z in bohr at
full precision) to the file "model_log" of the working directory, then
answers as opt_model.py MODEL does.

    path_log_model.py MODEL"""

import io
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import opt_model  # noqa: E402


def main():
    text = sys.stdin.read()
    with open("model_log", "a") as f:
        f.write(text.strip() + "\n")
    sys.stdin = io.StringIO(text)
    opt_model.main()


if __name__ == "__main__":
    main()
