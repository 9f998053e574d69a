import psi4, json, sys
psi4.set_memory('2 GB'); psi4.set_num_threads(1)
out = {}
def geom(name, charge_mult):
    lines = open(f'/work/shared/reference/molecules/{name}.xyz').read().splitlines()[2:]
    return psi4.geometry(f"{charge_mult}\n" + "\n".join(l for l in lines if l.strip()) + "\nunits angstrom\nno_reorient\nno_com\nsymmetry c1\n")
for name, cm, ref in [('h2o','0 1','rhf'), ('ethanol','0 1','rhf'), ('ch3','0 2','uhf')]:
    psi4.core.clean(); psi4.core.clean_options()
    psi4.set_output_file(f'{name}.out', False)
    m = geom(name, cm)
    psi4.set_options({'basis':'cc-pvdz','scf_type':'pk','mp2_type':'conv','freeze_core':True,
                      'e_convergence':1e-10,'d_convergence':1e-8,'reference':ref})
    e = psi4.energy('mp2', molecule=m)
    v = psi4.core.variables() if hasattr(psi4.core,'variables') else None
    g = lambda k: psi4.variable(k)
    out[name] = {'reference': ref, 'scf': g('SCF TOTAL ENERGY'), 'mp2_total': g('MP2 TOTAL ENERGY'),
                 'mp2_corr': g('MP2 CORRELATION ENERGY'), 'same_spin': g('MP2 SAME-SPIN CORRELATION ENERGY'),
                 'opposite_spin': g('MP2 OPPOSITE-SPIN CORRELATION ENERGY')}
    print(name, out[name], flush=True)
json.dump(out, open('mp2_fc.json','w'), indent=1)
