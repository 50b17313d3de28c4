"""Whole archives converted on a Dask cluster.

    python3 -m mirl.archive convert SRC DST --to pdf|tiff|png|pbm [--scheduler ADDRESS]
                                    [--workers N] [--resume] [--dpi X[xY]]

Every .mirl file under SRC is converted, as ``mirl convert`` converts it, to DST with the same
relative path and the format's extension. Without --scheduler a LocalCluster of worker
processes runs on this machine; with it, the run uses the cluster at ADDRESS (``dask
scheduler``, ``dask worker``), whose workers must see SRC and DST at the same paths.

Files go to the workers in batches; each output is written to a temporary file beside its
destination and renamed into place, so a failed, damaged or interrupted file never leaves half
an output. DST/mirl-manifest.jsonl gets one JSON record per input as results arrive: path,
output, format, status (converted, damaged, failed, not this format), rows, bytes (of the
output), seconds, message, and the source's size and modification time as converted. A name
that is not UTF-8 is written into the manifest as the bytes the file system has, and read back
as them.

A link to a file under SRC is converted like a file, its output named by the link's own path
under SRC (never by where it leads); links to folders are not entered.

--resume skips an input only when the manifest's last record of it says converted or damaged
into the same output in the same format, the output exists and is newer than the source, and
the source has the size and time it had then. A damaged input skipped so is reported
damaged again, from its record, and counted among the damaged (not the skipped): a resume
ends with the exit status of the run that converted it.

Exit status as mirl convert's: 0 all done, 1 something failed, 2 wrong command line,
3 damaged input converted as far as it goes, 130 interrupted.
"""

import argparse
import json
import logging
import os
import re
import signal
import sys
import time

from . import _mirl

MANIFEST = "mirl-manifest.jsonl"
FORMATS = ("pdf", "tiff", "png", "pbm")
DONE = ("converted", "damaged")

# Files per batch. A batch costs the scheduler and the client a few milliseconds, about what
# converting one page costs a worker: on 2000 pages and 4 workers, batches of 1 file gave 174
# pages/s, of 4 372, of 16 335, of 32 291 and of 64 261 (the last batches then leave workers
# idle). 16 keeps that cost near 1 % of a batch's time; small runs get smaller batches, so that
# every worker gets several.
MAX_BATCH = 16
BATCHES_PER_WORKER = 4
# Batches handed to the cluster ahead of the results, per worker: enough to keep every worker
# busy, few enough that the scheduler never holds the whole archive's tasks.
IN_FLIGHT_PER_WORKER = 4


def source_state(path):
    """The size and modification time (ns) of a source, to tell a replaced one on --resume."""
    try:
        st = os.stat(path)
    except OSError:
        return None, None
    return st.st_size, st.st_mtime_ns


def convert_batch(items, fmt, strict, dpi=""):
    """Converts each (input, output) pair; runs on a worker. Returns one record per input."""
    from mirl import _module

    module = _module()
    records = []
    for source, output in items:
        start = time.perf_counter()
        # Taken before the conversion: a source replaced during it is not up to date after.
        size_before, time_before = source_state(source)
        try:
            result = _mirl.convert(
                module, os.fsencode(source), os.fsencode(output), fmt, strict, dpi
            )
        except Exception as e:  # noqa: BLE001  a file that fails never stops the batch
            result = {"status": "failed", "rows": 0, "message": f"{source}: {e}"}
        size = 0
        if result["status"] in DONE:
            try:
                size = os.path.getsize(output)
            except OSError:
                pass
        records.append(
            {
                "path": source,
                "output": output,
                "format": fmt,
                "status": result["status"],
                "rows": result["rows"],
                "bytes": size,
                "seconds": round(time.perf_counter() - start, 6),
                "message": result["message"],
                "source_bytes": size_before,
                "source_mtime_ns": time_before,
            }
        )
    return records


def up_to_date(record, output, fmt):
    """Whether a manifest record says that `output` holds its source converted to `fmt` as the
    source is now: the same output and format, the output there and newer than the source,
    and the source of the size and time it had when it was converted. A damaged input's
    output has the source's own time: it is taken as it is only when the record holds the
    source's size and time, and they match."""
    if record.get("status") not in DONE or record.get("output") != output:
        return False
    if record.get("format", fmt) != fmt:
        return False
    try:
        made = os.stat(output).st_mtime_ns
        source = os.stat(record["path"])
    except (OSError, KeyError):
        return False
    unchanged = (record.get("source_bytes"), record.get("source_mtime_ns")) == (
        source.st_size, source.st_mtime_ns)
    if record["status"] == "damaged":
        return unchanged and made >= source.st_mtime_ns
    return made > source.st_mtime_ns and (unchanged or "source_mtime_ns" not in record)


class WorkersCannotImport(Exception):
    """The workers cannot import this package: no batch can run anywhere."""


def batch_size(total, workers):
    per_worker = -(-total // max(1, workers * BATCHES_PER_WORKER))
    return max(1, min(MAX_BATCH, per_worker))


# The manifest is UTF-8, but for names that are not: their bytes stand in it as they are, and
# come back as the str os.fsdecode gives for them, which names the same file.
_MANIFEST_ERRORS = "surrogateescape"


def read_manifest(path):
    """The records of an existing manifest, one at a time; a line cut short by a dead client
    is skipped."""
    try:
        with open(path, encoding="utf-8", errors=_MANIFEST_ERRORS) as f:
            for line in f:
                try:
                    yield json.loads(line)
                except ValueError:
                    continue
    except FileNotFoundError:
        return


def open_manifest(path, resume):
    if not resume:
        return open(path, "w", encoding="utf-8", errors=_MANIFEST_ERRORS)
    f = open(path, "a+", encoding="utf-8", errors=_MANIFEST_ERRORS)
    # A line cut short by a dead client must not run into the next record.
    if f.tell() > 0:
        f.seek(f.tell() - 1)
        if f.read(1) != "\n":
            f.write("\n")
    return f


_TEMPORARY = re.compile(r"\.(.+)\.[A-Za-z0-9]{6}\.part")


def remove_temporaries(outputs):
    """Removes the temporary files that a killed worker left beside these outputs."""
    names = {}
    for output in outputs:
        folder, name = os.path.split(output)
        names.setdefault(folder, set()).add(name)
    removed = 0
    for folder, wanted in names.items():
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for entry in entries:
            m = _TEMPORARY.fullmatch(entry.name)
            if m and m.group(1) in wanted:
                try:
                    os.unlink(entry.path)
                    removed += 1
                except OSError:
                    pass
    return removed


def plan(src, dst, fmt):
    """(input, output) for every .mirl file under src, as mirl convert -r -d dst names them."""
    extension = _mirl.output_extension(fmt)
    jobs = []
    for path, relative in _mirl.collect_inputs([os.fsencode(src)], True):
        output = os.path.join(dst, os.path.splitext(relative)[0] + extension)
        jobs.append((os.path.abspath(path), os.path.abspath(output)))
    return jobs


class Run:
    """The state of one conversion: results as they arrive, the manifest, the progress bar."""

    def __init__(self, manifest, total, progress):
        self.manifest = manifest
        self.bar = _mirl.ProgressBar(progress, total)
        self.done = 0
        self.converted = 0
        self.damaged = []
        self.failed = []

    def damaged_before(self, record):
        """A damaged input skipped on --resume: reported again from its record."""
        self.damaged.append(record["path"])
        print(f"mirl.archive: {record['message']} (as converted before; output kept)",
              file=sys.stderr, flush=True)

    def record(self, records):
        for r in records:
            self.manifest.write(json.dumps(r, ensure_ascii=False) + "\n")
            if r["status"] == "converted":
                self.converted += 1
                continue
            (self.damaged if r["status"] == "damaged" else self.failed).append(r["path"])
            self.bar.clear()
            print(f"mirl.archive: {r['message']}", file=sys.stderr, flush=True)
        self.manifest.flush()
        self.done += len(records)
        self.bar.draw(self.done)


def start_client(args):
    from distributed import Client, LocalCluster

    if args.scheduler:
        client = Client(args.scheduler, timeout=args.timeout)
        client.wait_for_workers(1, timeout=args.timeout)
        return client, None
    workers = args.workers or len(os.sched_getaffinity(0))
    # Ctrl-C reaches every process of the terminal's group: the worker processes start with
    # SIGINT ignored, and Python leaves it so, so that this process alone stops the run,
    # without a traceback from each worker. (Blocking it instead is not enough: the workers'
    # interpreters start with it unblocked.) A Ctrl-C while the cluster starts is lost.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        cluster = LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",
            silence_logs=logging.ERROR,
        )
    finally:
        signal.signal(signal.SIGINT, previous)
    return Client(cluster), cluster


def cannot_import(error):
    """Whether a batch failed because its worker cannot import this package."""
    return isinstance(error, ImportError) and (
        getattr(error, "name", None) or "").split(".")[0] == "mirl"


def convert(args):
    from distributed import as_completed

    src, dst = os.path.abspath(args.src), os.path.abspath(args.dst)
    if not os.path.isdir(src):
        print(f"mirl.archive: {args.src}: not a folder", file=sys.stderr)
        return _mirl.EXIT_USAGE
    os.makedirs(dst, exist_ok=True)
    manifest_path = os.path.join(dst, MANIFEST)
    jobs = plan(src, dst, args.to)
    skipped = 0
    damaged_before = []  # skipped, and reported damaged as the run that converted them was
    if args.resume:
        last = {}
        for r in read_manifest(manifest_path):
            last[r.get("path")] = r
        left = []
        for source, output in jobs:
            r = last.get(source)
            if r is None or not up_to_date(r, output, args.to):
                left.append((source, output))
            elif r["status"] == "damaged":
                damaged_before.append(r)
            else:
                skipped += 1
        jobs = left
        # Temporaries of outputs a killed run was writing.
        remove_temporaries(o for _, o in jobs)
    if not jobs and not skipped and not damaged_before:
        print("mirl.archive: no .mirl files found", file=sys.stderr)
        return _mirl.EXIT_FAILED

    progress = not args.quiet and not args.no_progress and os.isatty(sys.stderr.fileno())
    client, cluster = start_client(args)
    interrupted = False
    cannot = False
    futures = []
    with open_manifest(manifest_path, args.resume) as manifest:
        run = Run(manifest, len(jobs), progress)
        for r in damaged_before:
            run.damaged_before(r)
        try:
            workers = max(1, len(client.scheduler_info()["workers"]))
            size = args.batch or batch_size(len(jobs), workers)
            batches = [jobs[i : i + size] for i in range(0, len(jobs), size)]
            pending = iter(batches)
            window = as_completed()

            def submit(n):
                for batch in (b for _, b in zip(range(n), pending)):
                    f = client.submit(
                        convert_batch, batch, args.to, args.strict, args.dpi or "",
                        pure=False,
                    )
                    f.batch = batch
                    futures.append(f)
                    window.add(f)

            submit(workers * IN_FLIGHT_PER_WORKER)
            run.bar.draw(0)
            for future in window:
                try:
                    records = future.result()
                except Exception as e:  # noqa: BLE001  a batch the cluster gave up on
                    if cannot_import(e):
                        raise WorkersCannotImport(str(e)) from None
                    records = [
                        {
                            "path": s, "output": o, "status": "failed", "rows": 0, "bytes": 0,
                            "seconds": 0, "message": f"{s}: the batch was lost: {e!r}",
                        }
                        for s, o in future.batch
                    ]
                future.release()
                run.record(records)
                submit(1)
            remove_temporaries(o for _, o in jobs)
        except KeyboardInterrupt:
            interrupted = True
            # What the cluster says while it is taken down is no news to the user.
            logging.getLogger("distributed").setLevel(logging.CRITICAL)
            client.cancel(futures)
        except WorkersCannotImport as e:
            logging.getLogger("distributed").setLevel(logging.CRITICAL)
            client.cancel(futures)
            run.bar.clear()
            print(f"mirl.archive: the workers cannot import the mirl package ({e}): install it "
                  "where they run, or start them with PYTHONPATH naming its folder; nothing "
                  "was converted by them", file=sys.stderr)
            cannot = True
        finally:
            run.bar.clear()
            try:
                client.close()
                if cluster is not None:
                    cluster.close()
            except Exception:  # noqa: BLE001  closing after Ctrl-C may time out; nothing is lost
                pass
    if cannot:
        return _mirl.EXIT_FAILED
    not_done = len(jobs) - run.done
    was_interrupted = interrupted and not_done > 0
    if not args.quiet:
        summary = _mirl.batch_summary(
            run.converted,
            [os.fsencode(p) for p in run.damaged],
            [os.fsencode(p) for p in run.failed],
            skipped,
            not_done if was_interrupted else 0,
        )
        print(f"mirl.archive: {summary}", file=sys.stderr)
    return _mirl.batch_exit_status(was_interrupted, len(run.failed), len(run.damaged))


def parser():
    p = argparse.ArgumentParser(
        prog="python3 -m mirl.archive",
        description="Converts whole archives of MIRL Proprietary files on a Dask cluster.",
        epilog="Exit status: 0 all done, 1 something failed, 2 wrong command line, 3 damaged "
        "input converted as far as it goes, 130 interrupted.",
    )
    commands = p.add_subparsers(dest="command", required=True)
    c = commands.add_parser(
        "convert",
        help="convert every .mirl file under SRC into DST",
        description="Converts every .mirl file under SRC into DST, keeping the folders, with a "
        f"manifest of every input in DST/{MANIFEST}.",
    )
    c.add_argument("src", metavar="SRC", help="folder of .mirl files (taken with sub-folders)")
    c.add_argument("dst", metavar="DST", help="folder for the outputs and the manifest")
    c.add_argument("--to", required=True, choices=FORMATS, help="output format")
    c.add_argument(
        "--scheduler", metavar="ADDRESS",
        help="a running Dask scheduler, such as tcp://host:8786 (default: a LocalCluster here)",
    )
    c.add_argument(
        "--workers", type=positive, metavar="N",
        help="worker processes of the LocalCluster (default: cores)",
    )
    c.add_argument(
        "--resume", action="store_true",
        help="skip the inputs the manifest lists as converted or damaged into the same output "
        "and format whose output is newer than the source and whose source is unchanged; the "
        "damaged ones skipped are reported damaged again",
    )
    c.add_argument("--dpi", type=resolution, metavar="X[xY]",
                   help="resolution written into PNG, TIFF and PDF outputs, such as 300 or "
                   "204x98 (default 300)")
    c.add_argument("--batch", type=positive, metavar="N", help="files per task (default: "
                   f"up to {MAX_BATCH}, fewer so that each worker gets {BATCHES_PER_WORKER})")
    c.add_argument("--strict", action="store_true",
                   help="treat damaged files as failures and write nothing for them")
    c.add_argument("--no-verify", action="store_true",
                   help="no effect, kept for older scripts (see mirl convert)")
    c.add_argument("--timeout", type=float, default=60, metavar="SECONDS",
                   help="how long to wait for the scheduler and a first worker (default 60)")
    c.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    c.add_argument("--no-progress", action="store_true", help="no progress bar")
    return p


def resolution(text):
    if not _mirl.valid_resolution(text):
        raise argparse.ArgumentTypeError(
            f"X or XxY dots per inch, each above 0 and at most 100000: {text}")
    return text


def positive(text):
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError(f"a whole number of 1 or more: {text}")
    return n


def main(argv=None):
    args = parser().parse_args(argv)
    # SIGTERM stops a run as Ctrl-C does: no new batches, the manifest kept.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        return convert(args)
    except KeyboardInterrupt:
        # Before the run had started (or while it was being taken down): one line, no trace.
        print("mirl.archive: interrupted", file=sys.stderr)
        return _mirl.EXIT_INTERRUPTED
    except OSError as e:
        print(f"mirl.archive: {e}", file=sys.stderr)
        return _mirl.EXIT_FAILED


if __name__ == "__main__":
    # The workers find the batch function by its module's name, mirl.archive, not __main__.
    try:
        from mirl.archive import main as archive_main
    except KeyboardInterrupt:
        print("mirl.archive: interrupted", file=sys.stderr)
        sys.exit(_mirl.EXIT_INTERRUPTED)
    sys.exit(archive_main())
