"""The variational eigensolver example runs and respects the variational bound."""
import pathlib
import re
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "vqe.py"


def test_vqe_example_descends_above_the_exact_energy():
    out = subprocess.run([sys.executable, str(EXAMPLE), "--qubits", "6", "--layers", "2", "--steps", "40",
                          "--print-every", "1"], check=True, capture_output=True, text=True, timeout=300).stdout
    exact = float(re.search(r"Exact ground energy \(dense eigvalsh\): (\S+)", out).group(1))
    energies = [float(e) for e in re.findall(r"^step +\d+ +energy +(\S+)", out, re.M)]
    assert len(energies) == 40
    assert all(e >= exact - 1e-9 for e in energies)  # no state lies below the ground energy
    assert energies[-1] < energies[0]
    final, generated = map(float, re.search(r"final energy +(\S+) +\(generated circuit: (\S+)\)", out).groups())
    assert abs(final - generated) < 1e-10 and final >= exact - 1e-9


def test_vqe_example_prints_every_tenth_step_by_default():
    out = subprocess.run([sys.executable, str(EXAMPLE), "--qubits", "4", "--layers", "1", "--steps", "30"],
                         check=True, capture_output=True, text=True, timeout=300).stdout
    assert [int(s) for s in re.findall(r"^step +(\d+) ", out, re.M)] == [1, 10, 20, 30]
