from typing import Any

from sqlalchemy.engine import Engine

from .framesql import FrameSql

def engine_for(engine: str | Engine) -> Engine: ...
def frame_sql(engine: str | Engine = "sqlite", persist: Any = False) -> FrameSql: ...
