#!/usr/bin/env python3
"""A stand-in external program for the SCRIPT theory: reads the exchange
file on standard input and writes the energy, gradient and (for order 2) the
packed Hessian of a closed-form pair model

    E = -76 + 1/2 sum_{i<j} (r_ij - 1.8)^2       (bohr, hartree)

With the argument "short" it writes only the energy."""

import math
import sys


def model(xyz):
    n = len(xyz)
    e = -76.0
    g = [0.0] * (3 * n)
    h = [[0.0] * (3 * n) for _ in range(3 * n)]
    for i in range(n):
        for j in range(i + 1, n):
            d = [xyz[i][k] - xyz[j][k] for k in range(3)]
            r = math.sqrt(sum(c * c for c in d))
            e += 0.5 * (r - 1.8) ** 2
            u = [c / r for c in d]
            for k in range(3):
                g[3 * i + k] += (r - 1.8) * u[k]
                g[3 * j + k] -= (r - 1.8) * u[k]
            # d2E/dxi_a dxi_b = u_a u_b + (r - r0)/r (delta_ab - u_a u_b)
            for a in range(3):
                for b in range(3):
                    v = u[a] * u[b] + (r - 1.8) / r * ((a == b) - u[a] * u[b])
                    h[3 * i + a][3 * i + b] += v
                    h[3 * j + a][3 * j + b] += v
                    h[3 * i + a][3 * j + b] -= v
                    h[3 * j + a][3 * i + b] -= v
    return e, g, h


def main():
    words = sys.stdin.read().split()
    order, charge, mult, n = int(words[0]), int(words[1]), int(words[2]), int(words[3])
    xyz = []
    for a in range(n):
        row = words[4 + 4 * a: 8 + 4 * a]
        xyz.append([float(v) for v in row[1:]])
    e, g, h = model(xyz)
    print("%.15e" % e)
    if len(sys.argv) > 1 and sys.argv[1] == "short":
        return
    for i in range(n):
        print(" ".join("%.15e" % g[3 * i + k] for k in range(3)))
    if order == 2:
        print(" ".join("%.15e" % h[r][c] for r in range(3 * n) for c in range(r + 1)))


if __name__ == "__main__":
    main()
