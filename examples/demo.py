"""A first look at pyzorvath: build a few gates and read them back."""
from pyzorvath.core import CNOT, H, RX, U3, TOFFOLI

gates = [H(0), CNOT(0, 1), RX(2, 0.25), U3(1, 0.1, 0.2, 0.3), TOFFOLI(0, 1, 2)]
for g in gates:
    print(f"{g.name():8s} targets={g.target_qubits()} controls={g.control_qubits()} "
          f"params={g.parameters()} dagger={g.is_dagger()}")
g = RX(0, 0.5).dagger().control([3, 4])
print("controlled dagger:", g)
