"""The real-text embedding set: passage cutting and markup cleaning, the loader's
missing-set message, and the shipped demo file's consistency."""
import importlib.util
import os

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _load(name, rel):
    spec = importlib.util.spec_from_file_location(name, os.path.join(ROOT, rel))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


maker = _load("make_text_embeddings", "scripts/make_text_embeddings.py")
text_data = _load("text_data", "bench/text_data.py")


def test_chunk_keeps_whole_sentences_within_the_word_limits():
    s = "This sentence has exactly eight words in it. "
    para = s * 12 + "Short tail."
    chunks = maker.chunk(para, max_words=30)
    assert chunks and all(20 <= len(c.split()) <= 30 for c in chunks)
    assert all(c.endswith(".") for c in chunks)
    # every sentence survives in order; the short tail joined the last chunk
    assert " ".join(chunks).split() == para.split()[: sum(len(c.split()) for c in chunks)]
    assert chunks[-1].endswith("Short tail.")


def test_markup_is_removed():
    assert maker.clean_rst_inline("Use :func:`os.path.join` or :meth:`~str.split` with ``sep``.") == \
        "Use os.path.join or split with sep."
    assert maker.clean_rst_inline("See `the guide <https://x.invalid/>`_ for **more**.") == "See the guide for more."
    assert maker.clean_pod("Call C<< $x->y >> or L<perlre/Regexps|perlre> E<lt>hereE<gt>.") == \
        "Call $x->y or perlre/Regexps <here>."
    assert maker.clean_adoc("Run `git log <upstream>..HEAD`, see linkgit:git-log[1].") == \
        "Run git log <upstream>..HEAD, see git-log(1)."


def test_prose_filter_rejects_code():
    prose = ("The interpreter reads the file once and keeps the compiled form in memory, "
             "so later imports of the same module are cheap and do not touch the disk again.")
    assert maker.looks_like_prose(prose, 80)
    assert not maker.looks_like_prose("for (i = 0; i < n; i++) { a[i] = b[i] * c[i]; s += a[i]; } " * 3, 80)
    assert not maker.looks_like_prose("Too short to be a passage.", 80)


def test_sentence_sources_are_cleaned(tmp_path):
    import gzip
    entry = ('Abjure \\Ab*jure"\\, v. t. [imp. & p. p. {Abjured}.] [L. abjurare.]\n'
             "   1. To renounce upon oath; to forswear; to disavow allegiance to a prince.\n"
             "      [1913 Webster]\n\nNext \\Next\\, a.\n   Nearest in place.\n")
    with gzip.open(tmp_path / "d.dict.dz", "wt") as f:
        f.write(entry)
    units = [u for b in maker.dict_entries(str(tmp_path / "d.dict.dz")) for u in maker.sentence_units(b, 50, 6)]
    assert "To renounce upon oath; to forswear; to disavow allegiance to a prince." in units
    assert not any("[" in u or "Webster" in u or "\\" in u for u in units)
    (tmp_path / "c.cfg").write_text('message= _ "Hold the ""bridge"" until <b>dawn</b>, my friends."\nid=x\n')
    assert list(maker.wml_strings(str(tmp_path / "*.cfg"))) == ['Hold the "bridge" until dawn, my friends.']


def test_interrupted_embedding_resumes_where_it_stopped(tmp_path, monkeypatch):
    calls = []

    def fake_embed(texts, *a, **k):
        calls.append(list(texts))
        if len(calls) == 2:
            raise KeyboardInterrupt  # the run stops in its second slice
        rows = np.array([[len(t), 1.0] + [0.0] * (maker.DIM - 2) for t in texts], np.float32)
        return rows, {"seconds": 1.0, "per_second": 1.0, "mean_tokens": 2.0}

    monkeypatch.setattr(maker, "embed", fake_embed)
    args = type("A", (), dict(parts=2, max_tokens=8, workers=1, gelu="tanh"))()
    texts = ["a", "bb", "ccc", "dddd", "eeeee"]
    with pytest.raises(KeyboardInterrupt):
        maker.embed_in_parts(texts, args, str(tmp_path))
    out, stats = maker.embed_in_parts(texts, args, str(tmp_path))
    assert calls[2:] == [["ccc", "dddd"], ["eeeee"]]  # the finished slice was not embedded again
    assert out[:, 0].tolist() == [1, 2, 3, 4, 5] and out.dtype == np.float16
    assert stats["parts"] == 3 and stats["seconds"] == 3.0


def test_missing_set_names_the_script(tmp_path):
    with pytest.raises(FileNotFoundError, match="scripts/make_text_embeddings.py"):
        text_data.load_text_set(str(tmp_path))


def test_shipped_demo_set_is_consistent():
    base, queries, meta = text_data.load_demo_text_set()
    assert base.shape == (meta["n_base"], 384) and queries.shape == (meta["n_queries"], 384)
    assert 11000 <= meta["n_base"] <= 12000 and meta["n_queries"] == 20
    assert np.allclose(np.linalg.norm(base, axis=1), 1, atol=2e-3)
    assert np.allclose(np.linalg.norm(queries, axis=1), 1, atol=2e-3)
    assert len(meta["base_texts"]) == len(meta["base_sources"]) == meta["n_base"]
    assert sum(meta["sources"].values()) == meta["n_base"]
    # rows and texts line up: a question's best passage comes from the source it is about
    best = lambda q: meta["base_sources"][int(np.argmax(base @ queries[meta["query_texts"].index(q)]))]
    assert best("How do regular expressions match repeated characters in Perl?") == "perl-docs"
    assert best("A cynical definition of a politician or a lawyer.") == "devils-dictionary"
    assert best("How do I undo my last commit in git without losing the changes?") == "git-docs"
