"""The figures of a benchmark run and the table made of them.

`Results` holds what the measuring programs printed, by figure name (a
median, min and max, and for whole processes the peak RSS in KiB, the
failed runs and the CPU time); `Table` turns figures into rows of seven
cells: what, median, min, max, ratio, goal, holds?
"""

MiB = 1048576
HEADER = ("what", "median", "min", "max", "ratio", "goal", "holds?")


def calc(x, digits=2):
    return f"{x:.{digits}f}"


def ms(seconds, digits=2):
    return calc(seconds * 1000, digits)


def mbs(nbytes, seconds):
    """Bytes in seconds -> MB/s (10^6 bytes per second), no decimals."""
    return calc(nbytes / seconds / 1000000, 0)


def size_name(b):
    return f"{b // MiB} MiB" if b >= MiB else f"{b // 1024} KiB"


class Results:
    FIELDS = ("med", "min", "max", "rss", "fails", "cpu")

    def __init__(self):
        self.figures = {}

    def parse(self, text, fields=FIELDS):
        """Takes tab-separated lines NAME<TAB>value...; returns the names read.
        A figure printed as `pending` keeps that word as its median."""
        names = []
        for line in (text or "").splitlines():
            cells = line.split("\t")
            if not cells[0]:
                continue
            self.figures[cells[0]] = dict(zip(fields, cells[1:]))
            names.append(cells[0])
        return names

    def get(self, name, field="med"):
        v = self.figures.get(name, {}).get(field, "")
        return v if v != "" else None

    def num(self, name, field="med"):
        return float(self.figures[name][field])

    def have(self, name):
        v = self.get(name)
        return v is not None and v != "pending"

    def set_pending(self, name):
        self.figures[name] = {"med": "pending"}

    def ratio(self, a, b):
        """MED[a] / MED[b] with two decimals; "" when either is missing."""
        if not (self.have(a) and self.have(b)) or self.num(b) == 0:
            return ""
        return calc(self.num(a) / self.num(b))


class Table:
    def __init__(self, results, smoke):
        self.r, self.smoke, self.rows = results, smoke, []

    def verdict(self, value, op, bound):
        """yes or no; "-" in a smoke run, whose figures mean nothing."""
        if self.smoke:
            return "-"
        if value == "":
            return "no"
        v = float(value)
        return "yes" if {"<=": v <= bound, ">=": v >= bound, "<": v < bound}[op] else "no"

    def row(self, *cells):
        self.rows.append(tuple(cells) + ("",) * (7 - len(cells)))

    def failed_row(self, label):
        self.row(label, "failed")

    def time_row(self, label, n, ratio="", goal="", holds=""):
        """Seconds as ms."""
        if not self.r.have(n):
            return self.failed_row(label)
        self.row(label, *(ms(self.r.num(n, f)) + " ms" for f in ("med", "min", "max")), ratio, goal, holds)

    def rate_row(self, label, n, nbytes, ratio="", goal="", holds=""):
        """Seconds for nbytes as MB/s: the fastest run is the max."""
        if not self.r.have(n):
            return self.failed_row(label)
        self.row(label, *(mbs(nbytes, self.r.num(n, f)) + " MB/s" for f in ("med", "max", "min")), ratio, goal, holds)

    def us_row(self, label, n, ratio="", goal="", holds=""):
        """Microseconds as ms."""
        if self.r.get(n) == "pending":
            return self.row(label, "pending: not implemented yet", "", "", "", goal, "-")
        if not self.r.have(n):
            return self.failed_row(label)
        self.row(label, *(calc(self.r.num(n, f) / 1000) + " ms" for f in ("med", "min", "max")), ratio, goal, holds)

    def pending_row(self, label, command, goal):
        self.row(label, f"pending: no `ddms {command}` yet", "", "", "", goal, "-")

    def text(self):
        """Columns padded to their widest cell, two spaces apart."""
        rows = [HEADER] + self.rows
        w = [max(len(r[i]) for r in rows) for i in range(7)]
        return "\n".join("  ".join(r[i].ljust(w[i]) for i in range(6)) + "  " + r[6] for r in rows)

    def markdown(self):
        lines = ["| " + " | ".join(HEADER) + " |", "|---|---:|---:|---:|---|---|---|"]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows]
        return "\n".join(lines)
