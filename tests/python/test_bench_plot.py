"""tarnel bench --plot/--html: a small run writes a PNG and one page naming every system, and the
plot shows each setting's own recall and speed, those of its table row, the partitioned index timed
at the share of lists its recall was measured at; the page escapes its text and its tags balance;
without matplotlib the options refuse in one line before anything runs, and importing tarnel never
imports matplotlib."""
import html.parser
import re
import subprocess
import sys
import textwrap

import pytest

from tarnel import _bench, _demo, _plot, cli

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
VOID = {"meta", "img", "br", "hr", "link", "input", "col", "source"}


class Balance(html.parser.HTMLParser):
    """Fails on a closing tag that does not close the innermost open element."""

    def __init__(self):
        super().__init__()
        self.open, self.data = [], []

    def handle_starttag(self, tag, attrs):
        if tag not in VOID:
            self.open.append(tag)

    def handle_endtag(self, tag):
        assert self.open and self.open[-1] == tag, (tag, self.open)
        self.open.pop()

    def handle_data(self, data):
        self.data.append(data)


def parse(page: str) -> Balance:
    assert page.startswith("<!DOCTYPE html>")
    p = Balance()
    p.feed(page)
    p.close()
    assert p.open == []
    return p


@pytest.fixture
def small_demo(monkeypatch):
    """The demo set cut to 2,500 passages: the same run, seconds instead of tens of seconds."""
    base, *rest = _demo.load()
    monkeypatch.setattr(_demo, "load", lambda: (base[:2500], *rest))


def test_bench_plot_and_page(tmp_path, small_demo, monkeypatch, capsys):
    pytest.importorskip("matplotlib")
    drawn = []
    real = _plot.recall_speed_png

    def recording(points, panels, *args, **kwargs):
        drawn.append((points, panels))
        return real(points, panels, *args, **kwargs)

    monkeypatch.setattr(_plot, "recall_speed_png", recording)
    png, page = tmp_path / "bench.png", tmp_path / "bench.html"
    assert cli.main(["bench", "--n", "3000", "--nq", "1,8", "--repeat", "1", "--threads", "1",
                     "--plot", str(png), "--html", str(page)]) == 0
    out = capsys.readouterr().out
    cells = [re.split(r"\s{2,}", line.strip()) for line in out.splitlines()]
    rows = {c[0]: c[2:] for c in cells if len(c) == 5 and c[0] != "system"}  # name: recall, q/s nq=1, nq=8
    assert {f"{_bench.LISTS} ({t:g})" for t in _bench.LIST_TARGETS} <= set(rows)
    assert png.read_bytes().startswith(PNG_MAGIC)
    text = "".join(parse(page.read_text(encoding="utf-8")).data)
    assert all(name in text for name in rows)
    assert "data:image/png;base64," in page.read_text(encoding="utf-8")

    # One point per table row, with that row's recall and q/s, grouped by system into curves.
    [(points, panels)] = drawn
    assert [key for key, _ in panels] == [1, 8]
    assert len(points) == len(rows)
    for p in points:
        assert [f"{p['recall']:.3f}", f"{p['speed'][1]:.0f}", f"{p['speed'][8]:.0f}"] == rows[p["name"]]
    assert sum(p["system"] == _bench.LISTS for p in points) == len(_bench.LIST_TARGETS)

    # The partitioned index is timed probing the share of its lists its recall was measured with
    # (7 lists for the passages, 11 for the synthetic vectors), rounded up.
    probed = re.findall(r"recall=([\d.]+): (\d+) of (\d+), (\d+) of (\d+)", out)
    assert [float(t) for t, *_ in probed] == list(_bench.LIST_TARGETS)
    for _, a, b, c, d in probed:
        a, b, c, d = map(int, (a, b, c, d))
        assert (b, d) == (7, 11) and (c - 1) / d < a / b <= c / d


def test_page_escapes_text():
    page = _plot.html_page("a <b> & 'c'", None, [("<caption>", ["sys<tem>", "q/s"], [["<script>x</script>", 3]])],
                           ["note & <i>"])
    text = "".join(parse(page).data)  # an unescaped tag in the text would unbalance the page
    assert "<script>" not in page and "<i>" not in page
    for shown in ["a <b> & 'c'", "<caption>", "sys<tem>", "<script>x</script>", "note & <i>"]:
        assert shown in text


@pytest.mark.parametrize("option", ["--plot", "--html"])
def test_without_matplotlib_one_line_before_the_run(tmp_path, option):
    script = textwrap.dedent(f"""
        import sys
        import tarnel, tarnel.cli, tarnel._bench
        assert "matplotlib" not in sys.modules, "import tarnel imported matplotlib"
        sys.modules["matplotlib"] = None  # as if not installed: its import raises ImportError
        sys.exit(tarnel.cli.main(["bench", "--n", "1000", {option!r}, "out"]))
    """)
    res = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert res.returncode == 2, res.stderr
    assert res.stderr.splitlines() == [f"tarnel: error: {option} needs matplotlib, which is not installed "
                                       "(pip install 'tarnel[plot]')"]
    assert res.stdout == "" and list(tmp_path.iterdir()) == []
