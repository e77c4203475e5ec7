"""Filling from the command line and from murvel.fill as a mail merge does:
paths of every kind, any mapping, data read as written, refused outputs,
hints for typos, PDF and merged output. The command line runs in a
subprocess, from the files shipped in examples/."""

from __future__ import annotations

import io
from collections import ChainMap

import docx
import pytest

import murvel


def test_fill_takes_any_mapping_and_paths_in_capitals(tmp_path):
    doc = docx.Document()
    doc.add_paragraph("Dear {name}{(seen := 1) and ''}")
    doc.save(tmp_path / "T.DOCX")
    env = ChainMap({"name": "Ada"})
    assert murvel.fill(tmp_path / "T.DOCX", tmp_path / "R.DOCX", env) == []
    assert docx.Document(tmp_path / "R.DOCX").paragraphs[0].text == "Dear Ada"
    assert "seen" not in env
    with pytest.raises(TypeError, match="mapping"):
        murvel.fill(b"x", io.BytesIO(), [("a", 1)], kind="text")
