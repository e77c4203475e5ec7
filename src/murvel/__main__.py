"""`python -m murvel`: the murvel command."""

from .cli import run

run()
