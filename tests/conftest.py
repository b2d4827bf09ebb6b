"""Fixtures shared by every test folder."""
import pytest


@pytest.fixture
def env():
    """A fresh run environment, installed as Environment.get_instance() for
    the test; the execution phase and the previous environment are restored
    afterwards."""
    from korvat.environment import Environment
    from korvat.execution_context import ExecutionContext

    saved_phase = ExecutionContext._phase
    saved_env = Environment._env
    environment = Environment()
    try:
        yield environment
    finally:
        ExecutionContext._phase = saved_phase
        Environment._env = saved_env
