"""Helpers shared by murvel's native modules."""

import sys

__all__ = ["get_outer_frame_variables"]


def get_outer_frame_variables():
    """Return the variables of the code that called a murvel object.

    The native call methods push no frame of their own, so the frame directly
    above this function is the user's code. Its module's globals are merged
    with its local variables, the locals winning as in Python's own name
    resolution, into a fresh dictionary: evaluations may add ``__builtins__``
    to it without touching the caller's namespaces.
    """
    frame = sys._getframe(1)
    try:
        variables = dict(frame.f_globals)
        variables.update(frame.f_locals)
        return variables
    finally:
        del frame
