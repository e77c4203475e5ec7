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

Cells are read as written (see `read_csv`): a CSV column is numbers only when
every cell in it is written as a number prints (no leading zero, no `+`, at
most 15 digits), dates and date-times only when every cell is one in ISO
form, text otherwise; `text` columns stay text whatever they hold. An empty
cell is no value: a row's empty cell is a `Missing` value, whose placeholder
fails with "no value in row 7, column title", unless `blank` says what an
empty cell means.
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


class NoValue(ValueError):
    """What a use of a `Missing` value raises: the cell was empty."""


def _no_value(self, *args, **kwargs):
    raise NoValue(self.message)


class Missing:
    """The value of an empty cell. Its placeholder fails with `message` ("no
    value in row 7, column title"): writing it, formatting it, computing or
    comparing with it, its attributes all raise NoValue. It is false, so
    `{title or 'Sir or Madam'}` says what to write instead."""

    __slots__ = ("message",)

    def __init__(self, message: str):
        self.message = message

    def __bool__(self) -> bool:
        return False

    def __repr__(self) -> str:
        return f"<{self.message}>"

    def __reduce__(self):
        return (Missing, (self.message,))

    def __getattr__(self, name: str):
        if name.startswith("__"):
            raise AttributeError(name)
        raise NoValue(self.message)

    __str__ = __format__ = __int__ = __float__ = __index__ = __round__ = __len__ = __iter__ = _no_value
    __getitem__ = __contains__ = __lt__ = __le__ = __gt__ = __ge__ = __neg__ = __pos__ = __abs__ = _no_value
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _no_value
    __floordiv__ = __rfloordiv__ = __mod__ = __rmod__ = __pow__ = __rpow__ = _no_value


class Reading:
    """How table cells are read: `text` names columns kept as written;
    `blank`, when not None, is what an empty cell of a row means."""

    def __init__(self, text=(), blank: str | None = None):
        self.text = frozenset(text)
        self.blank = blank


PLAIN = Reading()

# A number as it prints: no leading zero, no + sign; at most 15 digits keep
# their value in a float (longer ones are phone, account or card numbers).
_INTEGER = re.compile(r"-?(0|[1-9][0-9]*)")
_DECIMAL = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?")
_DATE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}")
_DATETIME = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]{1,6})?)?(Z|[+-][0-9]{2}:?[0-9]{2})?")
_BOOLEAN = {"true": True, "false": False, "True": True, "False": False, "TRUE": True, "FALSE": False}


def _digits(text: str) -> int:
    return sum(c.isdigit() for c in text.partition("e")[0].partition("E")[0])


def _column_kind(cells: list[str]) -> str:
    """"int", "float", "bool", "date", "datetime" or "text": what every
    non-empty cell of a CSV column is, as written."""
    written = [c for c in cells if c != ""]
    if not written:
        return "text"
    if all(_INTEGER.fullmatch(c) and _digits(c) <= 15 for c in written):
        return "int"
    if all(_DECIMAL.fullmatch(c) and _digits(c) <= 15 for c in written):
        return "float"
    if all(c in _BOOLEAN for c in written):
        return "bool"
    if all(_DATE.fullmatch(c) for c in written):
        return "date" if _all_parse(datetime.date.fromisoformat, written) else "text"
    if all(_DATE.fullmatch(c) or _DATETIME.fullmatch(c) for c in written):
        return "datetime" if _all_parse(_iso_datetime, written) else "text"
    return "text"


def _iso_datetime(text: str) -> datetime.datetime:
    return datetime.datetime.fromisoformat(text[:-1] + "+00:00" if text.endswith("Z") else text)


def _all_parse(parse, cells) -> bool:
    try:
        for c in cells:
            parse(c)
    except ValueError:
        return False
    return True


def _column(cells: list[str], kind: str):
    """A CSV column's cells as a typed series; an empty cell is NA."""
    import pandas as pd

    if kind == "int":
        return pd.array([int(c) if c != "" else None for c in cells], dtype="Int64")
    if kind == "float":
        return pd.array([float(c) if c != "" else float("nan") for c in cells], dtype="float64")
    if kind == "bool":
        return pd.array([_BOOLEAN[c] if c != "" else None for c in cells], dtype="boolean")
    parse = {"date": datetime.date.fromisoformat, "datetime": _iso_datetime}.get(kind)
    if parse is None:
        return pd.array([c if c != "" else None for c in cells], dtype=object)
    return pd.array([parse(c) if c != "" else None for c in cells], dtype=object)


def read_csv(path: str, reading: Reading = PLAIN):
    """A CSV file as a frame, its cells read as written: each column is
    numbers (whole numbers, or numbers with a fraction), booleans, dates or
    date-times only when every non-empty cell is one as Python would write
    it, else text; the columns `reading.text` names are text whatever they
    hold. An empty cell is NA (None in a column of text or dates)."""
    import csv

    import pandas as pd

    with open(path, encoding="utf-8-sig", newline="") as f:
        records = list(csv.reader(f))
    if not records:
        return pd.DataFrame()
    header, body = records[0], records[1:]
    width = len(header)
    for n, record in enumerate(body, 2):
        if len(record) > width and any(c != "" for c in record[width:]):
            raise ValuesError(f"{path}: record {n} has {len(record)} cells, the header {width}")
    body = [(record + [""] * width)[:width] for record in body]
    frame = {}
    for k, name in enumerate(header):
        cells = [record[k] for record in body]
        kind = "text" if name in reading.text else _column_kind(cells)
        frame[name] = _column(cells, kind)
    if len(set(header)) != len(header):
        raise ValuesError(f"{path}: a column name stands twice in the header")
    return pd.DataFrame(frame, columns=header)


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
    """A CSV cell of a name/value table, read as written (one cell is its own
    column: see _column_kind)."""
    kind = _column_kind([text])
    return _native(_column([text], kind)[0]) if kind != "text" else text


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


def read_table(path: str, reading: Reading = PLAIN):
    """A data frame from a CSV, Parquet, JSON/YAML (a list of objects) or
    workbook (its first sheet) file, its cells read as written (see
    read_csv); the `reading.text` columns as text."""
    import pandas as pd

    suffix = _suffix(path)
    try:
        if suffix == ".csv":
            return read_csv(path, reading)
        if suffix == ".parquet":
            _need("pyarrow", "reading Parquet")
            return _as_text(pd.read_parquet(path), reading)
        if suffix == ".xlsx":
            sheets = _sheets(path, reading)
            if not sheets:
                raise ValuesError(f"{path}: the workbook has no rows")
            return next(iter(sheets.values()))
        if suffix in (".json", ".yaml", ".yml"):
            data = _load_tree(path)
            if isinstance(data, list) and all(isinstance(v, dict) for v in data):
                return _as_text(pd.DataFrame.from_records(data), reading)
            raise ValuesError(f"{path}: a table in JSON or YAML is a list of objects")
    except (OSError, ValueError, ImportError) as exc:
        if isinstance(exc, ValuesError):
            raise
        raise ValuesError(f"{path}: {_said(exc)}") from None
    raise ValuesError(f"{path}: a table is read from .csv, .parquet, .xlsx, .json or .yaml, not {suffix or 'a file without suffix'}")


def _said(exc: BaseException) -> str:
    if isinstance(exc, UnicodeDecodeError):
        return f"not UTF-8 text (byte {exc.start}); save it as UTF-8"
    return str(exc) or type(exc).__name__


def _text_of(value) -> Any:
    """A cell of a text column read from a typed file, as it would be written."""
    import pandas as pd

    if value is None or (not isinstance(value, (str, bytes)) and pd.isna(value) is True):
        return None
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    return value if isinstance(value, str) else str(value)


def _as_text(frame, reading: Reading):
    for column in frame.columns:
        if str(column) in reading.text:
            frame[column] = frame[column].astype(object).map(_text_of)
    return frame


def _sheets(path: str, reading: Reading = PLAIN) -> dict:
    """Every worksheet of a workbook as a frame, its first row the header.
    A date-time in a cell formatted as a date without a time is a date."""

    import pandas as pd
    from openpyxl import load_workbook

    from . import _formats

    with open(path, "rb") as f:
        head = f.read(8)
        if head.startswith(_formats.COMPOUND):  # the names of its streams can stand anywhere
            head += f.read()
    why = _formats.refusal(head, path) if head.startswith(_formats.COMPOUND) else None
    if why is not None:
        raise ValuesError(why)
    if head[:4] != b"PK\x03\x04":
        raise ValuesError(f"{path} is not an .xlsx workbook (no ZIP package): save it as .xlsx, or give a CSV file the .csv suffix")
    try:
        wb = load_workbook(path, read_only=True, data_only=True)
    except Exception as exc:  # a damaged package: openpyxl raises many kinds
        raise ValuesError(f"{path} is not a readable .xlsx workbook: {type(exc).__name__}: {exc}") from None
    try:
        frames = {}
        for ws in wb.worksheets:
            rows = [[_cell_value(c) for c in r] for r in ws.iter_rows()]
            while rows and all(v is None for v in rows[-1]):
                rows.pop()
            if not rows:
                continue
            header = [str(h) if h is not None else f"column{k + 1}" for k, h in enumerate(rows[0])]
            body = [(r + [None] * len(header))[: len(header)] for r in rows[1:]]
            frame = pd.DataFrame(body, columns=header, dtype=object)
            frames[ws.title] = _as_text(frame.infer_objects(), reading)
        return frames
    finally:
        wb.close()


def _cell_value(cell) -> Any:
    value = getattr(cell, "value", None)
    if isinstance(value, datetime.datetime) and value.time() == datetime.time(0):
        form = str(getattr(cell, "number_format", "") or "").lower()
        if not any(mark in form for mark in ("h", "s", "am/pm")):
            return value.date()
    return value


def _load_tree(path: str) -> Any:
    """The tree of a JSON or YAML file; a file that cannot be read (not
    UTF-8, nested too deep, a number too long) is a ValuesError."""
    try:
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
    except RecursionError:
        raise ValuesError(f"{path}: nested too deep to read") from None
    except ValueError as exc:  # a decoding error, an integer past the interpreter's digit limit
        if isinstance(exc, ValuesError):
            raise
        raise ValuesError(f"{path}: {_said(exc)}") from None
    except OSError as exc:
        raise ValuesError(f"{path}: {exc.strerror or exc}") from None


def _from_table(frame, name: str, base: str, env: dict, path: str, reading: Reading) -> None:
    if [str(c) for c in frame.columns] == ["name", "value"]:
        for key, value in zip(frame["name"], frame["value"]):
            key = str(key)
            if not key.isidentifier():
                raise ValuesError(f"{key!r} is not a name a placeholder can use")
            if _is_na(value):
                value = reading.blank if reading.blank is not None else Missing(f"no value for {key} in {path}")
            elif isinstance(value, str) and "value" not in reading.text:
                value = _scalar_from_text(value)  # each value is a column of its own
            env[key] = convert(_native(value), base)
    else:
        env[name] = frame


def _is_na(value) -> bool:
    import pandas as pd

    return value is None or (not isinstance(value, (str, bytes, list, dict)) and pd.isna(value) is True)


def _native(value):
    item = getattr(value, "item", None)
    return item() if callable(item) and not isinstance(value, Missing) else value


def read_values(arg: str, reading: Reading = PLAIN) -> dict:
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
        try:
            for key, value in data.items():
                if not str(key).isidentifier():
                    raise ValuesError(f"{path}: {key!r} is not a name a placeholder can use")
                env[str(key)] = convert(value, base)
        except RecursionError:
            raise ValuesError(f"{path}: nested too deep to use") from None
    elif suffix == ".xlsx":
        for title, frame in _read(path, lambda: _sheets(path, reading)).items():
            _from_table(frame, re.sub(r"\W", "_", title), base, env, path, reading)
    else:
        _from_table(read_table(path, reading), name or name_for(path), base, env, path, reading)
    return env


def _read(path: str, read):
    try:
        return read()
    except (OSError, ValueError, ImportError) as exc:
        if isinstance(exc, ValuesError):
            raise
        raise ValuesError(f"{path}: {_said(exc)}") from None


def read_rows(path: str, reading: Reading = PLAIN, picture_columns=()) -> list[dict]:
    """One environment per row of a table (see read_table), with the values
    converted as in a values file, except pictures: the cells are data, and
    only those of `picture_columns` name picture files (see `RowPictures`).
    An empty cell is `reading.blank`, or when that is None a Missing value
    ("no value in row 7, column title"; rows are counted from 0, as the
    output pattern's {index})."""
    if not os.path.isfile(path):
        raise ValuesError(f"rows file not found: {path}")
    base = os.path.dirname(os.path.abspath(path))
    frame = read_table(path, reading)
    columns = [str(c) for c in frame.columns]
    bad = [c for c in columns if not c.isidentifier()]
    if bad:
        raise ValuesError(f"{path}: column names must be names a placeholder can use: {', '.join(map(repr, bad))}")
    missing = [c for c in picture_columns if c not in columns]
    if missing:
        raise ValuesError(f"{path}: no column {', '.join(map(repr, missing))} for pictures")
    pictures = RowPictures(base)

    def cell(index: int, column: str, value):
        if _is_na(value):
            if reading.blank is not None:
                return reading.blank
            return Missing(f"no value in row {index}, column {column}")
        return convert(_native(value), base, pictures=False)

    rows = []
    for index, row in enumerate(frame.itertuples(index=False, name=None)):
        env = {c: cell(index, c, v) for c, v in zip(columns, row)}
        for c in picture_columns:
            if not isinstance(env[c], Missing):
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
