"""Logic in templates: conditional and repeated blocks.

    {if EXPR} ... {elif EXPR} ... {else} ... {/if}
    {for NAME in EXPR} ... {/for}        (also {for a, b in EXPR})

`PlainFill` and `PageFill` here are the text and document fillers of
murvel.plainfill and murvel.pagefill, reading block tags as well; a template
without tags fills exactly as those fill it. murvel.fill, murvel.batch and
the murvel command use them. See the README's section on blocks.
"""

from .grammar import Record
from .text import PlainFill

__all__ = ["PlainFill", "PageFill", "Record"]


def __getattr__(name):
    if name == "PageFill":
        from .document import PageFill

        return PageFill
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
