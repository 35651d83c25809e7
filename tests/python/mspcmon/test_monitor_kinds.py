"""Documents of other kinds of model: read by their kind's reader through
mspcmon.load, refused where a plain document is expected."""
import json
import sys

import numpy as np
import pytest

import mspcmon
from mspcmon import kinds


@pytest.fixture
def plain(tmp_path):
    rng = np.random.RandomState(3)
    model = mspcmon.fit(rng.standard_normal((200, 4)), 2, names=["a", "b", "c", "d"])
    path = tmp_path / "model.json"
    model.save(str(path))
    return model, path


@pytest.fixture
def toy_kind(tmp_path, monkeypatch):
    """A kind whose reader returns what it was given."""
    (tmp_path / "toy_kind_reader.py").write_text(
        "def read(content, path):\n    return ('toy', content['version'], path)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setitem(kinds.KIND_MODULES, "mspcmon.toy", "toy_kind_reader")
    yield
    sys.modules.pop("toy_kind_reader", None)


def test_a_plain_document_still_loads_with_its_companion(plain):
    model, path = plain
    loaded = mspcmon.load(str(path))
    assert list(loaded.names) == ["a", "b", "c", "d"]
    assert loaded.document() == model.document()


def test_a_kind_is_read_by_its_reader(tmp_path, toy_kind):
    path = tmp_path / "toy.json"
    path.write_text(' \n{"kind": "mspcmon.toy", "version": 2}')
    assert mspcmon.load(str(path)) == ("toy", 2, str(path))


@pytest.mark.parametrize("text, message", [
    ('{"kind": "mspcmon.nothing", "version": 1}', "'mspcmon.nothing', expected one of"),
    ('{"kind": "mspcmon.companion", "version": 1}', "companion file"),
], ids=["unknown kind", "companion given as the document"])
def test_load_refuses_what_is_not_a_model(tmp_path, text, message):
    path = tmp_path / "x.json"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        mspcmon.load(str(path))


@pytest.mark.parametrize("member_first", [True, False], ids=["kind first", "kind later"])
def test_a_plain_reader_refuses_a_kind(plain, member_first):
    model, _ = plain
    document = json.loads(model.document())
    content = dict([("kind", "mspcmon.toy")] + list(document.items())) if member_first else \
        dict(list(document.items()) + [("kind", "mspcmon.toy")])
    with pytest.raises(ValueError, match="kind 'mspcmon.toy', not a plain PCA document"):
        mspcmon.from_document(json.dumps(content))
