"""A text template, decoded once."""

from __future__ import annotations

from .._safewrite import Scratch, write_whole


class PreparedText:
    kind = "text"

    def __init__(self, data: bytes):
        self.text = data.decode("utf-8")

    def fill(self, output: str, env: dict, pattern: str, scratch: Scratch | None = None) -> list[str]:
        from ..blocks import PlainFill

        text, unresolved = PlainFill(pattern)(self.text, env)

        def write(path):
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(text)

        write_whole(output, ".txt", write, scratch)
        return unresolved

    def fill_bytes(self, env: dict, pattern: str) -> tuple[bytes, list[str]]:
        from ..blocks import PlainFill

        text, unresolved = PlainFill(pattern)(self.text, env)
        return text.encode("utf-8"), unresolved

    def close(self):
        pass
