"""Values, tables and rows read from files, for the command line.

Formats by suffix: .json, .yaml/.yml (with PyYAML), .csv, .parquet (with
pyarrow), .xlsx. The rules:

- A JSON or YAML file holds a mapping from names to values. A string,
  number, boolean or null is a value as it stands; a list of objects (or of
  lists) is a data frame; `{"picture": "logo.png"}` is a picture (a BytesIO
  of the file); `{"date": "2024-07-01"}` and `{"datetime": "2024-07-01T09:30"}`
  are a date and a date-time; other lists and mappings stay lists and dicts.
- A table (CSV, Parquet, a workbook's sheet) with exactly the columns `name`
  and `value` holds one value per row; any other table is a data frame named
  after its file (CSV, Parquet: `sales.csv` is `sales`) or its sheet.
  `NAME=FILE` names the frame of a CSV or Parquet file.
- A string value that names an existing picture file (.png, .jpg, .jpeg,
  .gif, .bmp, .tif, .tiff; relative to the values file's folder) becomes a
  picture too.
"""

from __future__ import annotations

import datetime
import io
import json
import os
import re
from typing import Any

PICTURE_SUFFIXES = (".png", ".jpg", ".jpeg", ".gif", ".bmp", ".tif", ".tiff")
TABLE_SUFFIXES = (".csv", ".parquet", ".xlsx", ".json", ".yaml", ".yml")


class ValuesError(Exception):
    """A values, table or rows file that cannot be used, said in words."""


def split_named(arg: str) -> tuple[str | None, str]:
    """'NAME=FILE' -> (NAME, FILE); a plain FILE -> (None, FILE)."""
    name, sep, path = arg.partition("=")
    if sep and name.isidentifier() and not os.path.exists(arg):
        return name, path
    return None, arg


def name_for(path: str) -> str:
    """The frame name a file gives: its stem, made an identifier."""
    stem = os.path.splitext(os.path.basename(path))[0]
    name = re.sub(r"\W", "_", stem)
    return "_" + name if not name or name[0].isdigit() else name


def _suffix(path: str) -> str:
    return os.path.splitext(path)[1].lower()


def _need(module: str, why: str):
    try:
        return __import__(module)
    except ImportError:
        raise ValuesError(f"{why} needs the {module} package: pip install {'PyYAML' if module == 'yaml' else module}") from None


def _picture(path: str, base: str, strict: bool) -> io.BytesIO | None:
    full = os.path.join(base, os.path.expanduser(path))
    if os.path.isfile(full):
        with open(full, "rb") as f:
            return io.BytesIO(f.read())
    if strict:
        raise ValuesError(f"picture file not found: {full}")
    return None


def _scalar_from_text(text: str) -> Any:
    """A CSV cell of a name/value table: an integer or a number when it reads as one."""
    if re.fullmatch(r"[+-]?(0|[1-9]\d*)", text.strip()):
        return int(text)
    try:
        return float(text) if re.fullmatch(r"\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*", text) else text
    except ValueError:
        return text


def convert(value: Any, base: str, pictures: bool = True) -> Any:
    """A value read from JSON or YAML, or a table cell, as the fillers want
    it; `pictures`: a string or {"picture": ...} naming a picture file
    becomes that picture (else it stays as it is)."""
    import pandas as pd

    if isinstance(value, str):
        if pictures and _suffix(value) in PICTURE_SUFFIXES:
            picture = _picture(value, base, strict=False)
            if picture is not None:
                return picture
        return value
    if isinstance(value, dict):
        if pictures and set(value) == {"picture"}:
            return _picture(str(value["picture"]), base, strict=True)
        if ("picture" in value and set(value) <= {"picture", "width", "height", "fit"}) or set(value) in ({"link"}, {"rich"}):
            from .values import from_data

            try:
                return from_data(value, base)
            except (OSError, TypeError, ValueError) as exc:
                raise ValuesError(f"{value!r}: {exc}") from None
        if set(value) == {"date"}:
            return _parse(datetime.date.fromisoformat, value["date"], "date")
        if set(value) == {"datetime"}:
            return _parse(datetime.datetime.fromisoformat, value["datetime"], "datetime")
        return {k: convert(v, base, pictures) for k, v in value.items()}
    if isinstance(value, list):
        if value and all(isinstance(v, dict) for v in value):
            return pd.DataFrame.from_records(value)
        if value and all(isinstance(v, list) for v in value):
            return pd.DataFrame(value)
        return [convert(v, base, pictures) for v in value]
    return value


def _parse(parse, text, what):
    try:
        return parse(str(text))
    except ValueError as exc:
        raise ValuesError(f"not a {what}: {text!r} ({exc})") from None


def read_table(path: str):
    """A data frame from a CSV, Parquet, JSON/YAML (a list of objects) or
    workbook (its first sheet) file."""
    import pandas as pd

    suffix = _suffix(path)
    try:
        if suffix == ".csv":
            return pd.read_csv(path, keep_default_na=False)
        if suffix == ".parquet":
            _need("pyarrow", "reading Parquet")
            return pd.read_parquet(path)
        if suffix == ".xlsx":
            return next(iter(_sheets(path).values()))
        if suffix in (".json", ".yaml", ".yml"):
            data = _load_tree(path)
            if isinstance(data, list) and all(isinstance(v, dict) for v in data):
                return pd.DataFrame.from_records(data)
            raise ValuesError(f"{path}: a table in JSON or YAML is a list of objects")
    except (OSError, ValueError, ImportError) as exc:
        if isinstance(exc, ValuesError):
            raise
        raise ValuesError(f"{path}: {exc}") from None
    raise ValuesError(f"{path}: a table is read from .csv, .parquet, .xlsx, .json or .yaml, not {suffix or 'a file without suffix'}")


def _sheets(path: str) -> dict:
    """Every worksheet of a workbook as a frame, its first row the header."""
    import pandas as pd
    from openpyxl import load_workbook

    wb = load_workbook(path, read_only=True, data_only=True)
    try:
        frames = {}
        for ws in wb.worksheets:
            rows = [list(r) for r in ws.iter_rows(values_only=True)]
            while rows and all(v is None for v in rows[-1]):
                rows.pop()
            if not rows:
                continue
            header = [str(h) if h is not None else f"column{k + 1}" for k, h in enumerate(rows[0])]
            frames[ws.title] = pd.DataFrame(rows[1:], columns=header)
        return frames
    finally:
        wb.close()


def _load_tree(path: str) -> Any:
    with open(path, encoding="utf-8") as f:
        if _suffix(path) == ".json":
            try:
                return json.load(f)
            except json.JSONDecodeError as exc:
                raise ValuesError(f"{path}: not valid JSON: {exc}") from None
        yaml = _need("yaml", "reading YAML")
        try:
            return yaml.safe_load(f)
        except yaml.YAMLError as exc:
            raise ValuesError(f"{path}: not valid YAML: {exc}") from None


def _from_table(frame, name: str, base: str, env: dict) -> None:
    if [str(c) for c in frame.columns] == ["name", "value"]:
        for key, value in zip(frame["name"], frame["value"]):
            key = str(key)
            if not key.isidentifier():
                raise ValuesError(f"{key!r} is not a name a placeholder can use")
            env[key] = convert(_scalar_from_text(value) if isinstance(value, str) else _native(value), base)
    else:
        env[name] = frame


def _native(value):
    item = getattr(value, "item", None)
    return item() if callable(item) else value


def read_values(arg: str) -> dict:
    """The environment a values file gives (see the module's rules)."""
    name, path = split_named(arg)
    base = os.path.dirname(os.path.abspath(path))
    suffix = _suffix(path)
    if not os.path.isfile(path):
        raise ValuesError(f"values file not found: {path}")
    env: dict = {}
    if suffix in (".json", ".yaml", ".yml"):
        data = _load_tree(path)
        if not isinstance(data, dict):
            raise ValuesError(f"{path}: the values are a mapping from names to values at the top level")
        for key, value in data.items():
            if not str(key).isidentifier():
                raise ValuesError(f"{path}: {key!r} is not a name a placeholder can use")
            env[str(key)] = convert(value, base)
    elif suffix == ".xlsx":
        for title, frame in _sheets(path).items():
            _from_table(frame, re.sub(r"\W", "_", title), base, env)
    else:
        _from_table(read_table(path), name or name_for(path), base, env)
    return env


def read_rows(path: str, picture_columns=()) -> list[dict]:
    """One environment per row of a table (see read_table), with the values
    converted as in a values file, except pictures: the cells are data, and
    only those of `picture_columns` name picture files (see `RowPictures`)."""
    if not os.path.isfile(path):
        raise ValuesError(f"rows file not found: {path}")
    base = os.path.dirname(os.path.abspath(path))
    frame = read_table(path)
    columns = [str(c) for c in frame.columns]
    bad = [c for c in columns if not c.isidentifier()]
    if bad:
        raise ValuesError(f"{path}: column names must be names a placeholder can use: {', '.join(map(repr, bad))}")
    missing = [c for c in picture_columns if c not in columns]
    if missing:
        raise ValuesError(f"{path}: no column {', '.join(map(repr, missing))} for pictures")
    pictures = RowPictures(base)
    rows = []
    for index, row in enumerate(frame.itertuples(index=False, name=None)):
        env = {c: convert(_native(v), base, pictures=False) for c, v in zip(columns, row)}
        for c in picture_columns:
            env[c] = pictures.get(env[c], f"{path}, row {index}, column {c}")
        rows.append(env)
    return rows


class RowPictures:
    """The pictures that a rows file's cells name: a path relative to the
    rows file's folder, which it may not leave (nor through a symbolic link);
    each file read once, the rows that name it sharing its bytes. An empty
    cell stays empty."""

    def __init__(self, base: str):
        self.base = os.path.realpath(base)
        self.read: dict[str, io.BytesIO] = {}

    def get(self, cell: Any, where: str) -> Any:
        if isinstance(cell, dict) and set(cell) == {"picture"}:
            cell = cell["picture"]
        if cell is None or cell == "":
            return cell
        if not isinstance(cell, str):
            raise ValuesError(f"{where}: a picture is named by a file name, not {cell!r}")
        full = os.path.realpath(os.path.join(self.base, cell))
        if os.path.commonpath([full, self.base]) != self.base:
            raise ValuesError(f"{where}: the picture {cell!r} is outside the rows file's folder")
        picture = self.read.get(full)
        if picture is None:
            if not os.path.isfile(full):
                raise ValuesError(f"{where}: picture file not found: {cell!r}")
            with open(full, "rb") as f:
                picture = self.read[full] = io.BytesIO(f.read())
        return picture
