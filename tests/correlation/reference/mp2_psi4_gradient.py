import psi4, json
psi4.set_memory('2 GB'); psi4.set_num_threads(1)
out = {}
def geom(name, charge_mult):
    lines = open(f'/work/shared/reference/molecules/{name}.xyz').read().splitlines()[2:]
    return psi4.geometry(f"{charge_mult}\n" + "\n".join(l for l in lines if l.strip()) + "\nunits angstrom\nno_reorient\nno_com\nsymmetry c1\n")
for name, cm, ref in [('h2o','0 1','rhf'), ('ch3','0 2','uhf'), ('ethanol','0 1','rhf')]:
    psi4.core.clean(); psi4.core.clean_options()
    psi4.set_output_file(f'{name}_grad.out', False)
    m = geom(name, cm)
    psi4.set_options({'basis':'cc-pvdz','scf_type':'pk','mp2_type':'conv','freeze_core':False,
                      'e_convergence':1e-10,'d_convergence':1e-8,'reference':ref})
    g = psi4.gradient('mp2', molecule=m)
    out[name] = {'reference': ref, 'mp2_total': psi4.variable('MP2 TOTAL ENERGY'),
                 'gradient': [[g.get(i, k) for k in range(3)] for i in range(g.rows())]}
    print(name, out[name], flush=True)
    json.dump(out, open('mp2_grad.json','w'), indent=1)
