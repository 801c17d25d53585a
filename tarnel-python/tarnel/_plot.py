"""Recall against queries per second, drawn with matplotlib, and a self-contained HTML page of the
plot beside its tables: what ``tarnel bench --plot/--html`` and ``bench/bench_partitions.py --plot``
write.

matplotlib is optional (``pip install 'tarnel[plot]'``). It is imported only when a plot is drawn,
never by ``import tarnel``, and only through its object-oriented API (a ``Figure`` on the Agg
canvas), so drawing leaves pyplot's global state and the caller's backend alone.

A point is a mapping with ``system`` (one line and legend entry per system), ``setting`` (the
knob's value, drawn beside the marker when annotating), ``bytes_per_vec`` (in the legend),
``recall`` and ``speed``: queries per second keyed by panel. Points without a positive speed for
a panel are left out of it (a log axis has no place for them).
"""
from __future__ import annotations

import base64
import html
import io
import math
from typing import Iterable, Mapping, Optional, Sequence

INSTALL = "pip install 'tarnel[plot]'"
MARKERS = "osD^vP*Xhp<>"


def available() -> bool:
    """Whether matplotlib can draw here (imported to find out: the first call costs its import)."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: F401
        from matplotlib.figure import Figure  # noqa: F401
    except ImportError:
        return False
    return True


def _systems(points: Iterable[Mapping]) -> dict:
    """system -> its points, in the order systems first appear."""
    out: dict = {}
    for p in points:
        out.setdefault(p["system"], []).append(p)
    return out


def recall_speed_png(points: Sequence[Mapping], panels: Sequence[tuple], path: Optional[str] = None, *,
                     title: str = "", xlabel: str = "recall@10", ylabel: str = "queries per second",
                     annotate: bool = False, dpi: int = 100) -> bytes:
    """PNG of recall (x) against queries per second (y, log scale), one panel per ``(key, panel
    title)`` of `panels`: a marker per point and a line joining each system's points in order of
    recall, the system's bytes per vector in its legend label. Written to `path` when given;
    the PNG's bytes are returned either way."""
    import matplotlib
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import LogFormatter

    class Plain(LogFormatter):
        """The log axis's labels (the decades, and between them when the axis spans few) as 2,000
        rather than 2x10^3."""

        def __call__(self, x, pos=None):
            label = super().__call__(x, pos)
            return f"{x:,.0f}" if label and x >= 1 else label

    systems = _systems(points)
    fig = Figure(figsize=(4.6 * len(panels) + 0.4, 4.4 + 0.22 * math.ceil(len(systems) / 2)), layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(1, len(panels), squeeze=False)[0]
    cycle = matplotlib.rcParams["axes.prop_cycle"].by_key().get("color", ["C0"])
    handles = {}
    for ax, (key, panel_title) in zip(axes, panels):
        for i, (name, pts) in enumerate(systems.items()):
            pts = sorted((p for p in pts if p["speed"].get(key, 0) > 0 and math.isfinite(p["speed"][key])),
                         key=lambda p: p["recall"])
            if not pts:
                continue
            (line,) = ax.plot([p["recall"] for p in pts], [p["speed"][key] for p in pts],
                              marker=MARKERS[i % len(MARKERS)], color=cycle[i % len(cycle)], markersize=6,
                              linewidth=1.4, label=f"{name} ({pts[0]['bytes_per_vec']:,.0f} B/vector)")
            handles.setdefault(name, line)
            if annotate and len(pts) > 1:
                for p in pts:
                    ax.annotate(str(p.get("setting", "")), (p["recall"], p["speed"][key]), xytext=(4, 4),
                                textcoords="offset points", fontsize=7, color=cycle[i % len(cycle)])
        ax.set_yscale("log")
        ax.yaxis.set_major_formatter(Plain())
        ax.yaxis.set_minor_formatter(Plain(labelOnlyBase=False))
        ax.set_title(panel_title, fontsize=10)
        ax.set_xlabel(xlabel)
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel(ylabel)
    if title:
        fig.suptitle(title, fontsize=11)
    if handles:
        fig.legend(list(handles.values()), [h.get_label() for h in handles.values()], loc="outside lower center",
                   ncol=2, fontsize=8, frameon=False)
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=dpi)
    png = buf.getvalue()
    if path is not None:
        with open(path, "wb") as f:
            f.write(png)
    return png


def _table(caption: str, heads: Sequence[str], rows: Sequence[Sequence]) -> str:
    e = html.escape
    out = [f"<table>\n<caption>{e(caption)}</caption>" if caption else "<table>",
           "<thead><tr>" + "".join(f"<th>{e(str(h))}</th>" for h in heads) + "</tr></thead>", "<tbody>"]
    for r in rows:
        out.append("<tr>" + "".join(f'<td class="{"text" if j == 0 else "num"}">{e(str(c))}</td>'
                                    for j, c in enumerate(r)) + "</tr>")
    out.append("</tbody>\n</table>")
    return "\n".join(out)


STYLE = """body { font-family: system-ui, sans-serif; margin: 1.5em; color: #222; }
.run { display: flex; flex-wrap: wrap; gap: 1.5em; align-items: flex-start; }
figure { margin: 0; } img { max-width: 100%; height: auto; }
table { border-collapse: collapse; font-size: 0.9em; }
caption { text-align: left; font-weight: bold; padding-bottom: 0.4em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; }
th { background: #f3f3f3; } td.num { text-align: right; font-variant-numeric: tabular-nums; }
p.note { margin: 0.2em 0; color: #444; }"""


def html_page(title: str, png: Optional[bytes], tables: Sequence[tuple], notes: Sequence[str] = ()) -> str:
    """One self-contained HTML page: `title`, the `notes` (one paragraph each), the PNG embedded
    as base64 and beside it each ``(caption, heads, rows)`` of `tables`. All text is escaped."""
    e = html.escape
    page = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">', f"<title>{e(title)}</title>",
             f"<style>\n{STYLE}\n</style>", "</head>", "<body>", f"<h1>{e(title)}</h1>"]
    page += [f'<p class="note">{e(n)}</p>' for n in notes]
    page.append('<div class="run">')
    if png is not None:
        data = base64.b64encode(png).decode("ascii")
        page.append(f'<figure><img alt="{e(title)}: recall against queries per second" '
                     f'src="data:image/png;base64,{data}"></figure>')
    page += [_table(*t) for t in tables]
    page += ["</div>", "</body>", "</html>", ""]
    return "\n".join(page)
