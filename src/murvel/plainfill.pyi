from collections.abc import Mapping
from typing import Any

class PlainFill:
    pattern: str
    def __init__(self, pattern: str = "{}") -> None: ...
    def __call__(self, template: str, env: Mapping[str, Any] | None = None) -> tuple[str, list[str]]: ...
