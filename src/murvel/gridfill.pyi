"""Fill the placeholders of an .xlsx template's cells, save it, and put back
the drawings, charts, pictures and embedded objects that the save dropped."""

import os as os
import re as re
import shutil as shutil
import xml.etree.ElementTree as ET
import zipfile as zipfile
from io import BytesIO as BytesIO
from tempfile import TemporaryDirectory as TemporaryDirectory
from collections.abc import Mapping
from typing import Any

import pandas as pandas
from lxml import etree as etree
from openpyxl import load_workbook as load_workbook
from openpyxl.drawing.image import Image as Image

from .utils import get_outer_frame_variables as get_outer_frame_variables

class GridFill:
    pattern: str
    recurse: Any
    restore: Any
    def __init__(self, pattern: str = "{}", recurse: Any = False, restore: Any = True) -> None: ...
    def __call__(
        self,
        template_path: str | os.PathLike[str],
        save_path: str | os.PathLike[str],
        env: Mapping[str, Any] | None = None,
    ) -> list[str]: ...

def restore_save(template_path: str, save_path: str) -> None: ...
def restore_drawing_tags(src_dir: str, des_dir: str) -> None: ...
def fix_workbook_relationships(src_dir: str, des_dir: str) -> None: ...
def fix_worksheet_relationships(src_dir: str, des_dir: str) -> None: ...
def fix_content_types(src_dir: str, des_dir: str) -> None: ...
