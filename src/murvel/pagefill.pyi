"""Fill the placeholders of a .docx template's body paragraphs and tables."""

import copy as copy
import os
import re as re
from io import BytesIO as BytesIO
from collections.abc import Mapping
from typing import Any

import pandas as pandas
from docx import Document as Document
from docx.text.paragraph import Paragraph

from .utils import get_outer_frame_variables as get_outer_frame_variables

class PageFill:
    pattern: str
    recurse: Any
    def __init__(self, pattern: str = "{}", recurse: Any = False) -> None: ...
    def __call__(
        self,
        template_path: str | os.PathLike[str],
        save_path: str | os.PathLike[str],
        env: Mapping[str, Any] | None = None,
    ) -> list[str]: ...
    def replace_paragraph(self, paragraph: Paragraph, env: dict[str, Any] = ...) -> list[str]: ...
    def concat_run(self, paragraph: Paragraph) -> Paragraph: ...
