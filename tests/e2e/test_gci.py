"""General CI after the CAS-SCF reference end to end (theory GCI through the post-Hartree-Fock
dispatcher, water/cc-pVDZ, stored integrals).

Parts: `water` the $mcscf space core=1 occupied=1 virtual=1 (Nc = 1, three doubly occupied
correlated orbitals, two active orbitals with one electron of each spin, 18 virtual orbitals) on
1, 2 and 3 processes: the report's lines in order (header, class sizes, " NII", the "CI Matrix"
timer, the iterations, the listing with every class header and the reference row), the same
header, NII, class sizes and energies on every process count, and "Energy" the final energy of
the state, below the Hartree-Fock one; `stops` what the dispatcher refuses before the reference.

GCI runs after the CAS-SCF reference: this script needs theory CASSCF in the build."""

import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = source + "/data/basis"

WATER = """$molecule units=bohr
 cartesian
  8 0.0 0.0 -0.12942
  1 0.0 -1.49413 1.02743
  1 0.0 1.49413 1.02743
$end
"""
# The CAS-SCF reference converged well below the listing's digits: its orbitals come out of
# 30 macro-iterations whose sums split over the processes differ in their last bits, and at
# 1e-8 they still differed by about 1e-9 from one process count to another (GCI energies 6e-11
# apart, coefficients one unit apart in the seventh decimal).
SPACE = "core=1 occupied=1 virtual=1 convergence=1e-10 iterations=200"
IT = re.compile(r"^ it\. [ \d]\d, N=[ \d]{2}\d: E=(( *-?\d+\.\d{8})+), g=(\d\.\d{6})+$")


def gci(mcscf_group, control="", groups="", nodes=1):
    text = ("$control task=energy theory=gci basis=cc-pvdz.in %s $end\n" % control
            + "$scf convergence=1e-8 $end\n$mcscf %s $end\n" % mcscf_group + groups + WATER)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=600)


def gci_lines(r):
    """The lines from the GCI header to the listing's last class, without the timer line."""
    lines = r.lines
    if " Configuration Interaction:" not in lines:
        return []
    start = len(lines) - 1 - lines[::-1].index(" Configuration Interaction:")
    out = []
    for line in lines[start:]:
        if line.startswith(" time:"):
            continue
        out.append(line)
        if line == " 25:":
            break
    return out


def final_energies(r):
    last = [l for l in r.lines if IT.match(l)]
    return [float(x) for x in IT.match(last[-1]).group(1).split()] if last else []


if e2e.part("water"):
    runs = e2e.on_nodes(lambda n: gci(SPACE, nodes=n))
    r = runs[0]
    c.check(r.returncode == 0, "water: exit 0", r)
    c.check(e2e.lines_in_order(r, [
        r" Configuration Interaction:",
        r" Nc= 1 No= 3 Nf= 2 Na= 1 Nb= 1 Nv=18 NT=  22885",
        r" NT0=      4",
        r" NT1=      6,      6,     36,     36,    216,    216",
        r" NII = \d+",
        r" time: CI Matrix .*",
        IT.pattern[1:-1],
        r" {39}-\d+\.\d{5}",
        r"  0:",
        r"       0 \|222\|20\|0{18}\|  [ -]\d\.\d{7}",
        r" 25:"]), "water: the report's lines in order", r)
    e = final_energies(r)
    c.check(len(e) == 1 and e2e.eng_energy(r) is not None and abs(e2e.eng_energy(r) - e[0]) < 1e-8,
            "water: Energy %s is the final GCI energy %s" % (e2e.eng_energy(r), e), r)
    scf = [float(l.split("=")[1]) for l in r.lines if l.startswith(" Total   Energy =")]
    c.check(bool(e) and bool(scf) and e[0] < scf[0] - 0.1,
            "water: GCI %s below the SCF energy %s" % (e, scf[:1]), r)
    c.check(not any("no convergence" in l for l in r.lines), "water: converged", r)
    # An orbital's sign is free: the CAS-SCF orbitals may leave with other signs on another
    # process count, which flips the signs of the coefficients of the determinants using them.
    # The listings are compared with unsigned coefficients.
    def unsigned(lines):
        return [re.sub(r"-(\d\.\d{7})$", r" \1", l) for l in lines if not IT.match(l)]

    head = unsigned(gci_lines(r))
    for n, rn in zip((2, 3), runs[1:]):
        c.check(rn.returncode == 0 and unsigned(gci_lines(rn)) == head
                and len(head) > 30, "water: the same NII, classes and listing on %d processes" % n,
                rn)
        en = final_energies(rn)
        c.check(len(en) == 1 and abs(en[0] - e[0]) < 1e-10,
                "water: the same energy on %d processes" % n, rn)

if e2e.part("stops"):
    r = gci("occupied=1 virtual=1", control="state=0,5")
    c.check(r.returncode != 0 and any("5 states asked for ($control state), but the reference "
                                      "space holds NT0=4 configurations" in l for l in r.lines),
            "more states than reference configurations: refused", r)
    r = gci("occupied=1 virtual=1", control="state=2,2")
    c.check(r.returncode != 0 and any("the selected state 2 is not one of the 2 states" in l
                                      for l in r.lines), "state beyond the states: refused", r)
    r = gci(SPACE, groups="$integral direct=1 $end\n")
    c.check(r.returncode != 0 and any("needs the stored two-electron integrals" in l
                                      for l in r.lines), "direct integrals: refused", r)

c.finish()
