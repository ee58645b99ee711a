import os
import sys

import pytest

sys.path.append(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def rd(sample_data):
    """The research module over the sample data set."""
    import corvane.mod.stock.research_data as rd

    return rd
