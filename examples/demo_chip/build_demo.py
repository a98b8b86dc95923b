"""Registers the demo chip's cells and builds every one of them in one run (`make demo`)."""

import logging
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


class Progress(logging.Handler):
    """A progress bar over cells, advanced from the build's own log lines.

    Each component ends in exactly one line: "Successfully built component <name> to ..." or its
    failure at error level, except that a schema failure follows a success line of the same cell.
    """

    def __init__(self, order, stream=sys.stderr, width=30):
        super().__init__(logging.DEBUG)
        self.order, self.total, self.stream, self.width = order, len(order), stream, width
        self.done = 0
        self.last_success = None

    def emit(self, record):
        text = record.getMessage()
        if record.levelno == logging.INFO and text.startswith("Successfully built component "):
            self.last_success = text.removeprefix("Successfully built component ").split(" to ", 1)[0]
            self.advance()
        elif record.levelno >= logging.ERROR:
            if self.last_success and text.startswith(f"Failed to write schema for component {self.last_success}:"):
                return
            self.last_success = None
            self.advance()

    def advance(self):
        self.done = min(self.done + 1, self.total)
        label = self.order[self.done - 1]  # the run builds in this order
        filled = self.width * self.done // max(self.total, 1)
        bar = "#" * filled + "." * (self.width - filled)
        self.stream.write(f"\r[{bar}] {self.done}/{self.total} {label[:40]:<40}")
        self.stream.flush()

    def finish(self):
        self.stream.write("\n")
        self.stream.flush()


def main():
    from vantrel import settings

    logging.basicConfig(format="%(levelname)s: %(message)s")
    settings.configure(project_dir=HERE)
    from natsort import natsorted

    import vantrel.core.build as build
    import vantrel.core.database as database
    import vantrel.core.pdk as pdk

    database.open_database()  # the project's own database file, kept between runs
    pdk.register_cells(reload=True)
    records = database.get_all_factories()
    names = [name for name, record in records.items() if record.pdk_type == "pdk"]
    print(f"Registered {len(names)} cells of {settings.get_project_name()}: {', '.join(names)}")

    logger = logging.getLogger("vantrel")
    progress = Progress(natsorted(names))
    # While the bar runs, the build's lines feed only the bar; failures are listed after it.
    logger.addHandler(progress)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    start = time.perf_counter()
    try:
        build.build_by_names(*names)
    finally:
        seconds = time.perf_counter() - start
        progress.finish()
        logger.removeHandler(progress)
        logger.propagate = True

    records = database.get_factories_by_name(*names)
    failed = [name for name in names if records[name].status == "ERROR"]
    for name in failed:
        report = settings.get_log_dir() / f"{name}.log"
        print(f"\nFailed: {name} (report: {report})")
        # Whole: the trace's last frame is where the cell failed.
        for line in report.read_text().splitlines():
            print(f"    {line}")
    built = sum(1 for name in names if records[name].status == "SUCCESS")
    print(f"\nSummary: {built} built, {len(failed)} failed, {seconds:.2f} s")


if __name__ == "__main__":
    main()
