"""Values the tests hand to the package and the module: integers known only
through __index__, and random stacks whose rows take every encoded form."""

import numpy as np

# One table of each type code, named after it.
EVERY_CODE = [(f"T{code}", code) for code in "0123456789SD"]


class Index:
    """An int-like object known only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def random_stack(tables, zones, seed):
    """Gravity-like values with many zeros and some exact integers, so that
    rows of every descriptor form occur."""
    rng = np.random.default_rng(seed)
    values = rng.lognormal(0.0, 3.0, (tables, zones, zones)) * rng.choice([-1.0, 1.0], (tables, zones, zones))
    values[rng.random(values.shape) < 0.6] = 0.0
    values[:, rng.random(zones) < 0.1, :] = 0.0  # whole zero rows
    values[:, :, ::7] = np.round(values[:, :, ::7])
    return values
