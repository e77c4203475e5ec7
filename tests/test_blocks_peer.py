"""Side by side with the most popular Jinja-based docx template tool: ten
letters and contracts (tests/fixtures/blocks_peer), written with murvel's
block tags and with the peer's, fill to the same text and structure."""

import importlib.util
from pathlib import Path

import pytest

pytest.importorskip("docxtpl")

_spec = importlib.util.spec_from_file_location("blocks_peer", Path(__file__).parent / "tools" / "blocks_peer.py")
peer = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(peer)


@pytest.mark.parametrize("build", peer.DOCUMENTS, ids=lambda b: b.__name__)
def test_fills_as_the_peer_fills(tmp_path, build):
    ours, theirs, unresolved = peer.fill_both(build, tmp_path)
    assert unresolved == []
    assert ours == theirs
    assert ours
