"""A basis file of the program (tests/correlation/data/*.in) as a psi4 basis block, for the psi4
reference scripts beside this file."""

symbols = {1: "H", 8: "O"}


def gbs_of(path):
    """The program's basis file as a psi4 basis block (s and p shells kept apart)."""
    lines = open(path).read().split("$basis\n")[1].split("$end")[0].split("\n")
    lines = [l.split() for l in lines if l.strip()]
    out, i = ["cartesian", "****"], 0
    while i < len(lines):
        z, shells = int(lines[i][0]), int(lines[i][1])
        i += 1
        out.append("%s 0" % symbols[z])
        for _ in range(shells):
            l, k = int(lines[i][0]), int(lines[i][1])
            out.append("%s %d 1.00" % ("SP"[l], k))
            out += ["  %s %s" % (e, c) for e, c in lines[i + 1:i + 1 + k]]
            i += 1 + k
        out.append("****")
    return "\n".join(out)
