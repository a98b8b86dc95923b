"""Layout cache: save and reload a library of 2,000 cells, against KLayout's own write and read."""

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
    direct_path = work / "direct.gds"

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

    def direct():
        start = time.perf_counter()
        kl.write(direct_path)
        writing = time.perf_counter() - start
        kl.clear(keep_layers=True)
        start = time.perf_counter()
        kl.read(direct_path, metadata="overwrite", register_cells=True, test_merge=False)
        return writing + time.perf_counter() - start

    lc.save_layoutcache()  # warm up: the first save stores every cell's kernel data
    # Many short rounds, best taken: on a busy machine a round is often slowed by other work.
    best = {ours: float("inf"), klayout_own: float("inf"), direct: float("inf")}
    for _ in range(25):
        for round_ in best:
            best[round_] = min(best[round_], round_())
    assert len(kl.tkcells) == TOPS * (PER_TOP + 1)
    return [
        harness.Row("save + load, 2,000 cells", best[ours], best[klayout_own], "KLayout write + read", 1.35),
        # The save proves the file whole and flushes it to disk before it replaces the earlier cache,
        # which costs this row 0.12-0.14x here (1.02-1.07x without the flush, 1.16-1.19x with it): the
        # fsync of this 1.1 MB cache takes 2.4-3.3 ms, and the earlier cache, being on disk, frees its
        # blocks as the new one takes its place (0.9 ms). The target is 1.1x for the module's own work
        # plus that.
        harness.Row("save + load, module's share", best[ours], best[direct], "KernelLayout write + read", 1.25),
    ]


if __name__ == "__main__":
    harness.main(run)
