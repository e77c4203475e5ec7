"""A hook on ``murvel.pagefill.Document`` that opens documents of its own
kind (a prepared template's token, a loaded document) and hands every other
argument to the function it replaced."""

from __future__ import annotations

import contextlib
import threading
from typing import Any


class DocumentHook:
    """While any caller is inside `active()` in this process, murvel.pagefill's
    `Document` opens the arguments of type `token_type` with `open_token` and
    hands every other argument to the function that stood there; after the
    last caller leaves, that function stands there again (unless something
    else replaced the hook meanwhile). Hooks nest: each hands on to the one
    it found."""

    def __init__(self, token_type: type, open_token: Any):
        self.token_type, self.open_token = token_type, open_token
        self.lock = threading.Lock()
        self.users = 0
        self.replaced: Any = None

    @contextlib.contextmanager
    def active(self):
        from . import pagefill

        with self.lock:
            if self.users == 0:
                self.replaced = replaced = pagefill.Document
                token_type, open_token = self.token_type, self.open_token

                def Document(docx=None):
                    if type(docx) is token_type:
                        return open_token(docx)
                    return replaced(docx)

                Document.__wrapped__ = replaced
                Document.__doc__ = replaced.__doc__
                pagefill.Document = Document
            self.users += 1
        try:
            yield
        finally:
            with self.lock:
                self.users -= 1
                if self.users == 0:
                    if getattr(pagefill.Document, "__wrapped__", None) is self.replaced:
                        pagefill.Document = self.replaced
                    self.replaced = None
