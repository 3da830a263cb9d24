"""Every ```python block of README.md runs as written, each as a script in its own interpreter
with a time limit."""
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(), re.M | re.S)


def test_readme_has_the_examples():
    assert len(BLOCKS) >= 4
    text = "\n".join(BLOCKS)
    for needed in ("Marlek", "get_gradients_and_expectation", "NoiseModel", "result_counts", "Unitary", "Kraus",
                   "Choi", "state_fidelity", '"fork"'):
        assert needed in text


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_readme_example_runs(tmp_path, index):
    script = tmp_path / f"readme_example_{index}.py"
    script.write_text(BLOCKS[index])
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"example {index} failed:\n{BLOCKS[index]}\n--- stderr:\n{proc.stderr[-3000:]}"
