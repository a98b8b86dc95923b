"""Layout cache: save and reload a library of 2,000 cells, against KLayout's own write and read and
against the same durable steps taken by hand."""

import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import harness  # noqa: E402

TOPS = 200
PER_TOP = 9


def make_library(orbisk, kdb):
    """200 top cells, each placing 9 factory-built cells with ports and settings."""

    @orbisk.cell
    def bench_pad(row: int = 0, col: int = 0, width: float = 0.5):
        c = orbisk.Component()
        wg = c.kernel_layout.layer(1, 0)
        c.shapes(wg).insert(kdb.DBox(0, -width / 2, 10 + col, width / 2))
        c.shapes(c.kernel_layout.layer(2, 0)).insert(kdb.DBox(0, -2, 10 + col, 2))
        c.create_port("o1", (0, 0), 180, width=width, layer=(1, 0))
        c.create_port("o2", (10 + col, 0), 0, width=width, layer=(1, 0))
        return c

    for row in range(TOPS):
        top = orbisk.Component(f"top_{row}")
        for col in range(PER_TOP):
            top.create_inst(bench_pad(row=row, col=col), kdb.DCplxTrans(1, 0, False, 0, 10 * col))


def run():
    import klayout.db as kdb
    import orbisk

    import vantrel.core.database as database
    import vantrel.core.layoutcache as lc
    from vantrel import settings

    work = harness.scratch_dir("bench_layoutcache_")
    settings.configure(project_dir=work)
    database.open_database(":memory:")
    kl = orbisk.default_layout
    make_library(orbisk, kdb)
    assert len(kl.tkcells) == TOPS * (PER_TOP + 1)

    plain_path = str(work / "plain.gds")
    cache_dir = lc._layoutcache_path().parent
    cache_dir.mkdir(parents=True, exist_ok=True)
    durable_temp, durable_path = cache_dir / "durable.temp.gds", cache_dir / "durable.gds"
    flushes = []

    # Each round returns its own time: emptying the library (start-up has it empty) and
    # dropping the baseline's layout are left out of both sides alike.
    def ours():
        start = time.perf_counter()
        lc.save_layoutcache()
        saving = time.perf_counter() - start
        kl.clear(keep_layers=True)
        start = time.perf_counter()
        lc.load_layoutcache()
        return saving + time.perf_counter() - start

    def klayout_own():
        start = time.perf_counter()
        # The same KLayout layout, with the kernel data the last save left in its cells.
        kl.layout.write(plain_path)
        layout = kdb.Layout()
        layout.read(plain_path)
        elapsed = time.perf_counter() - start
        del layout
        return elapsed

    def durable():
        """The save's steps by hand: a new file beside the cache, on disk, put in place of the last."""
        start = time.perf_counter()
        kl.write(durable_temp)
        flush_start = time.perf_counter()
        fd = os.open(durable_temp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        flushes.append(time.perf_counter() - flush_start)
        os.replace(durable_temp, durable_path)
        writing = time.perf_counter() - start
        kl.clear(keep_layers=True)
        start = time.perf_counter()
        kl.read(durable_path, metadata="overwrite", register_cells=True, test_merge=False)
        return writing + time.perf_counter() - start

    lc.save_layoutcache()  # warm up: the first save stores every cell's kernel data
    # Many short rounds, best taken: on a busy machine a round is often slowed by other work.
    best = {ours: float("inf"), klayout_own: float("inf"), durable: float("inf")}
    for _ in range(25):
        for round_ in best:
            best[round_] = min(best[round_], round_())
    assert len(kl.tkcells) == TOPS * (PER_TOP + 1)
    return [
        # A ceiling: KLayout's own write and read put nothing on disk and prove nothing. On a busy
        # machine here: 1.30-1.40x, the flush alone 2.4-3.0 ms of it, the share 0.94-1.06x.
        harness.Row("save + load, 2,000 cells", best[ours], best[klayout_own], "KLayout write + read", 1.5),
        harness.Row("save + load, the flush alone", min(flushes), best[klayout_own], "KLayout write + read"),
        harness.Row("save + load, module's share", best[ours], best[durable],
                    "KernelLayout write, fsync, replace + read", 1.1),
    ]


if __name__ == "__main__":
    harness.main(run)
