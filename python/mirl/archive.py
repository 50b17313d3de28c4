"""Whole archives converted on a Dask cluster.

    python3 -m mirl.archive convert SRC DST --to pdf|tiff|png [--scheduler ADDRESS]
                                    [--workers N] [--resume]

Every .mirl file under SRC is converted, as ``mirl convert`` converts it, to DST with the same
relative path and the format's extension. Without --scheduler a LocalCluster of worker
processes runs on this machine; with it, the run uses the cluster at ADDRESS (``dask
scheduler``, ``dask worker``), whose workers must see SRC and DST at the same paths.

Files go to the workers in batches; each output is written to a temporary file beside its
destination and renamed into place, so a failed, damaged or interrupted file never leaves half
an output. DST/mirl-manifest.jsonl gets one JSON record per input as results arrive: path,
output, status (converted, damaged, failed, not this format), rows, bytes (of the output),
seconds, message. --resume skips the inputs that the manifest lists as converted or damaged
and whose output exists.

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
FORMATS = ("pdf", "tiff", "png")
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


def convert_batch(items, fmt, strict):
    """Converts each (input, output) pair; runs on a worker. Returns one record per input."""
    from mirl import _module

    module = _module()
    records = []
    for source, output in items:
        start = time.perf_counter()
        try:
            result = _mirl.convert(module, source, output, fmt, strict)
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
                "status": result["status"],
                "rows": result["rows"],
                "bytes": size,
                "seconds": round(time.perf_counter() - start, 6),
                "message": result["message"],
            }
        )
    return records


def batch_size(total, workers):
    per_worker = -(-total // max(1, workers * BATCHES_PER_WORKER))
    return max(1, min(MAX_BATCH, per_worker))


def read_manifest(path):
    """The records of an existing manifest, one at a time; a line cut short by a dead client
    is skipped."""
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    yield json.loads(line)
                except ValueError:
                    continue
    except FileNotFoundError:
        return


def open_manifest(path, resume):
    if not resume:
        return open(path, "w", encoding="utf-8")
    f = open(path, "a+", encoding="utf-8")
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
    for path, relative in _mirl.collect_inputs([src], True):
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
    cluster = LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",
        silence_logs=logging.ERROR,
    )
    return Client(cluster), cluster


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
    if args.resume:
        finished = {
            r.get("path")
            for r in read_manifest(manifest_path)
            if r.get("status") in DONE and os.path.exists(r.get("output", ""))
        }
        before = len(jobs)
        jobs = [j for j in jobs if j[0] not in finished]
        skipped = before - len(jobs)
        # Temporaries of outputs a killed run was writing.
        remove_temporaries(o for _, o in jobs)
    if not jobs and not skipped:
        print("mirl.archive: no .mirl files found", file=sys.stderr)
        return _mirl.EXIT_FAILED

    progress = not args.quiet and not args.no_progress and os.isatty(sys.stderr.fileno())
    client, cluster = start_client(args)
    interrupted = False
    futures = []
    with open_manifest(manifest_path, args.resume) as manifest:
        run = Run(manifest, len(jobs), progress)
        try:
            workers = max(1, len(client.scheduler_info()["workers"]))
            size = args.batch or batch_size(len(jobs), workers)
            batches = [jobs[i : i + size] for i in range(0, len(jobs), size)]
            pending = iter(batches)
            window = as_completed()

            def submit(n):
                for batch in (b for _, b in zip(range(n), pending)):
                    f = client.submit(
                        convert_batch, batch, args.to, args.strict, pure=False,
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
            client.cancel(futures)
        finally:
            run.bar.clear()
            try:
                client.close()
                if cluster is not None:
                    cluster.close()
            except Exception:  # noqa: BLE001  closing after Ctrl-C may time out; nothing is lost
                pass
    not_done = len(jobs) - run.done
    was_interrupted = interrupted and not_done > 0
    if not args.quiet:
        summary = _mirl.batch_summary(
            run.converted, run.damaged, run.failed, skipped, not_done if was_interrupted else 0
        )
        print(summary, file=sys.stderr)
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
        help="skip the inputs the manifest lists as converted or damaged whose output exists",
    )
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
        return _mirl.EXIT_INTERRUPTED
    except OSError as e:
        print(f"mirl.archive: {e}", file=sys.stderr)
        return _mirl.EXIT_FAILED


if __name__ == "__main__":
    # The workers find the batch function by its module's name, mirl.archive, not __main__.
    from mirl.archive import main as archive_main

    sys.exit(archive_main())
