"""python3 -m mirl.archive convert on LocalClusters: outputs equal to mirl convert's, a manifest
record for every input, a worker killed during the run, and --resume after Ctrl-C."""

import collections
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

import mirl
from conftest import document_page, fixture, run_tool

GOOD = 240


@pytest.fixture(scope="session")
def archive(tool, tmp_path_factory):
    """A folder of GOOD pages in sub-folders, with damaged and foreign files among them, and
    what mirl convert makes of it."""
    root = tmp_path_factory.mktemp("archive")
    src = root / "src"
    pages = []
    for i in range(6):
        path = root / f"page{i}.mirl"
        mirl.write(path, document_page(1700, 2200, seed=100 + i), variant=1 + i % 2)
        pages.append(path.read_bytes())
    good = []
    for i in range(GOOD):
        path = src / f"box{i % 4}" / f"p{i:04}.mirl"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(pages[i % len(pages)])
        good.append(str(path))
    bad = {
        str(src / "box0" / "cut.mirl"): "damaged",
        str(src / "box1" / "notes.mirl"): "not this format",
        str(src / "box2" / "empty.mirl"): "not this format",
    }
    # Two bytes short of the sample: every continuation once decoded it into the sample's rows.
    shutil.copy(fixture("sample-cut-19305.mirl"), src / "box0" / "cut.mirl")
    (src / "box1" / "notes.mirl").write_text("shelf list, not an image\n")
    (src / "box2" / "empty.mirl").write_bytes(b"")
    (src / "box3" / "readme.txt").write_text("not taken: not a .mirl name\n")
    reference = root / "reference"
    result = run_tool(tool, "convert", "-r", src, "-d", reference, "-f", "png", "-q")
    assert result.returncode == 1, result.stderr
    return {"src": src, "good": good, "bad": bad, "reference": reference}


def command(src, dst, *extra):
    return [sys.executable, "-m", "mirl.archive", "convert", str(src), str(dst), "--to", "png",
            *extra]


def manifest(dst, cut=None):
    """The records; `cut`, a line a dead client left half written, is passed over."""
    with open(dst / "mirl-manifest.jsonl", encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.rstrip("\n") != cut]


def lines(dst):
    try:
        with open(dst / "mirl-manifest.jsonl", encoding="utf-8") as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def check_outputs(archive, dst, records):
    """Every input named once, each good one converted once into mirl convert's bytes, the bad
    ones named with their status, nothing temporary left."""
    by_path = collections.defaultdict(list)
    for r in records:
        by_path[r["path"]].append(r)
    assert sorted(by_path) == sorted(archive["good"] + list(archive["bad"]))
    for path in archive["good"]:
        (r,) = [r for r in by_path[path] if r["status"] == "converted"]
        relative = os.path.relpath(r["output"], dst)
        assert relative == os.path.relpath(path, archive["src"])[: -len(".mirl")] + ".png"
        with open(r["output"], "rb") as out, open(archive["reference"] / relative, "rb") as ref:
            data = out.read()
            assert data == ref.read()
        assert r["bytes"] == len(data) and r["rows"] == 2200
    for path, status in archive["bad"].items():
        assert by_path[path][-1]["status"] == status
        assert os.path.basename(path) in by_path[path][-1]["message"]
    left = [f for _, _, files in os.walk(dst) for f in files if f.endswith(".part")]
    assert left == []


def test_local_cluster_converts_every_file_once(archive, tmp_path):
    dst = tmp_path / "out"
    result = subprocess.run(command(archive["src"], dst, "--workers", "3"), capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 1, result.stderr  # foreign files fail, as with mirl convert
    records = manifest(dst)
    assert len(records) == GOOD + len(archive["bad"])
    check_outputs(archive, dst, records)
    assert f"{GOOD} converted, 1 damaged, 2 failed" in result.stderr
    assert "notes.mirl" in result.stderr


@pytest.mark.parametrize(
    "args,words",
    [
        (["convert", "missing", "out", "--to", "png"], "not a folder"),
        (["convert", "a", "b", "--to", "gif"], "invalid choice"),
        (["convert", "a", "b", "--to", "png", "--workers", "0"], "1 or more"),
    ],
)
def test_wrong_command_lines_exit_2(tmp_path, args, words):
    result = subprocess.run([sys.executable, "-m", "mirl.archive", *args], capture_output=True,
                            text=True, cwd=tmp_path, timeout=60)
    assert result.returncode == 2
    assert words in result.stderr


def wait_for(condition, timeout=120):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def test_a_worker_killed_during_the_run_loses_nothing(archive, tmp_path):
    from distributed import Client, LocalCluster

    dst = tmp_path / "out"
    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                      dashboard_address=":0", silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as client:
        run = subprocess.Popen(
            command(archive["src"], dst, "--scheduler", cluster.scheduler_address,
                    "--batch", "4"),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(lambda: lines(dst) >= 40 or run.poll() is not None)
        # A worker busy with a batch, by its pid as the scheduler knows it.
        busy = client.run_on_scheduler(
            lambda dask_scheduler: [w.pid for w in dask_scheduler.workers.values()
                                    if w.processing])
        assert busy
        victim = busy[0]
        os.kill(victim, signal.SIGKILL)
        done_at_kill = lines(dst)
        _, stderr = run.communicate(timeout=300)
    assert done_at_kill < GOOD, "the run ended before the worker was killed"
    assert run.returncode == 1, stderr
    records = manifest(dst)
    assert len(records) == GOOD + len(archive["bad"])
    check_outputs(archive, dst, records)


def test_resume_after_ctrl_c_converts_only_what_is_missing(archive, tmp_path):
    dst = tmp_path / "out"
    run = subprocess.Popen(command(archive["src"], dst, "--workers", "2", "--batch", "4"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for(lambda: lines(dst) >= 40 or run.poll() is not None)
    run.send_signal(signal.SIGINT)
    _, stderr = run.communicate(timeout=120)
    assert run.returncode == 130, stderr
    assert "not done (interrupted)" in stderr
    first = manifest(dst)
    assert len(first) < GOOD
    # A client that died while writing a record leaves half a line.
    cut = '{"path": "' + archive["good"][-1]
    with open(dst / "mirl-manifest.jsonl", "a", encoding="utf-8") as f:
        f.write(cut)

    result = subprocess.run(command(archive["src"], dst, "--workers", "2", "--resume"),
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 1, result.stderr
    records = manifest(dst, cut)
    done_before = {r["path"] for r in first if r["status"] in ("converted", "damaged")}
    again = [r["path"] for r in records[len(first):] if r["path"] in done_before]
    assert again == []
    # Damaged ones are skipped too, but counted (and named) among the damaged.
    clean_before = {r["path"] for r in first if r["status"] == "converted"}
    assert f"{len(clean_before)} skipped (up to date)" in result.stderr
    check_outputs(archive, dst, records)


# A source folder and a file whose names are not UTF-8: converted under their own bytes,
# recorded in the manifest with them, and that manifest line read back by --resume.
def test_names_that_are_not_utf8_convert_and_resume(archive, tmp_path):
    src = os.path.join(os.fsencode(tmp_path), b"src \xff")
    os.mkdir(src)
    shutil.copy(archive["good"][0], os.path.join(src, b"caf\xe9.mirl"))
    shutil.copy(archive["good"][1], os.path.join(src, b"plain.mirl"))
    dst = tmp_path / "out"
    result = subprocess.run(command(os.fsdecode(src), dst, "--workers", "1"),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    relative = os.path.relpath(archive["good"][0], archive["src"])[: -len(".mirl")] + ".png"
    with open(os.path.join(os.fsencode(dst), b"caf\xe9.png"), "rb") as out, \
            open(archive["reference"] / relative, "rb") as ref:
        assert out.read() == ref.read()
    raw = (dst / "mirl-manifest.jsonl").read_bytes()
    assert os.path.join(src, b"caf\xe9.mirl") in raw

    result = subprocess.run(command(os.fsdecode(src), dst, "--workers", "1", "--resume"),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "2 skipped (up to date)" in result.stderr
    assert (dst / "mirl-manifest.jsonl").read_bytes() == raw


def test_a_terminal_gets_the_progress_bar_and_damage_alone_exits_3(archive, tmp_path):
    import pty

    src = tmp_path / "src"
    src.mkdir()
    for name in archive["good"][:3]:
        shutil.copy(name, src)
    shutil.copy(fixture("small-v2-cut-169.mirl"), src)
    controller, terminal = pty.openpty()
    try:
        run = subprocess.run(command(src, tmp_path / "out", "--workers", "1"),
                             stdout=subprocess.DEVNULL, stderr=terminal, timeout=120)
        os.close(terminal)
        terminal = -1
        shown = b""
        while True:
            try:
                block = os.read(controller, 65536)
            except OSError:  # the terminal's other end is closed: everything was read
                break
            if not block:
                break
            shown += block
    finally:
        os.close(controller)
        if terminal >= 0:
            os.close(terminal)
    assert run.returncode == 3
    assert b"4/4 files" in shown and b"files/s" in shown
    assert b"3 converted, 1 damaged, 0 failed" in shown
