import re as re
from contextlib import AbstractContextManager
from contextlib import contextmanager as contextmanager
from typing import Any
from warnings import catch_warnings as catch_warnings
from warnings import filterwarnings as filterwarnings

import pandas as pd
from pandas.io.sql import read_sql as read_sql
from pandas.io.sql import to_sql as to_sql
from sqlalchemy import create_engine as create_engine
from sqlalchemy.engine import Connection, Engine
from sqlalchemy.exc import DatabaseError as DatabaseError
from sqlalchemy.exc import ResourceClosedError as ResourceClosedError
from sqlalchemy.pool import NullPool as NullPool

from .utils import get_outer_frame_variables as get_outer_frame_variables

class FrameSqlException(Exception): ...

class FrameSql:
    engine: Engine
    persist: Any
    loaded_tables: set[str]
    _conn: Connection
    def __init__(self, persist: Any = False) -> None: ...
    def __call__(self, query: str, env: dict[str, Any] | None = None) -> pd.DataFrame | None: ...
    @property
    def conn(self) -> AbstractContextManager[Connection]: ...

def extract_table_names(query: str) -> set[str]: ...
def write_table(dataframe: pd.DataFrame, tablename: str, conn: Connection) -> None: ...
