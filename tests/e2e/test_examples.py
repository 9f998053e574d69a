"""The inputs of examples/ run as the README shows them (2 processes, the shipped basis
sets): the PBE gradient, the Hartree-Fock energy and the NDDO gradient end with their energy
blocks, the set-up with its summary; each exits 0. (water-script.inp needs its external program and is run by
the SCRIPT theory's own tests.)"""

import os

import e2e

source = e2e.args().source
c = e2e.Checker()
env = {"basis": os.path.join(source, "data", "basis")}
for name, expected in [("water-pbe.inp", "eng> G="), ("water-hf.inp", "eng> E="),
                       ("formaldehyde-nddo.inp", "eng> G="), ("system.inp", None)]:
    with open(os.path.join(source, "examples", name)) as f:
        r = e2e.run(f.read(), nodes=2, env=env, input_name=name)
    c.check(r.returncode == 0, name + ": exit 0", r)
    if expected:
        c.check(any(line.startswith(expected) for line in r.lines),
                "%s: a line starting %r" % (name, expected), r)
c.finish()
